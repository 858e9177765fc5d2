// Kernel-mode interface of the simulated platform.
#pragma once

#include <cstring>
#include <new>

#include <ntdef.h>
#include <ntstatus.h>
#include <wdm/types.h>
#include <wdm/ke.h>
#include <wdm/ex.h>
#include <wdm/rtl.h>
#include <wdm/ob.h>
#include <wdm/zw.h>
#include <wdm/io.h>
#include <wdm/ps.h>

// A driver image's entry point. The loader finds it by name, so it stays
// visible however the image is built.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath);
