// Types that several executive areas share; each area's fragment defines its
// own records and may refer to the others through these declarations.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

typedef CCHAR KPROCESSOR_MODE;
#define KernelMode 0
#define UserMode 1

typedef ULONG64 POOL_FLAGS;
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
typedef ULONG_PTR KAFFINITY;
typedef KAFFINITY* PKAFFINITY;

typedef struct _EPROCESS* PEPROCESS;
typedef struct _ETHREAD* PETHREAD;
typedef struct _KTHREAD* PKTHREAD;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef struct _FILE_OBJECT* PFILE_OBJECT;
typedef struct _IRP* PIRP;
typedef struct _MDL* PMDL;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _KDPC* PKDPC;
typedef struct _KEVENT* PKEVENT;
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef struct _IO_STATUS_BLOCK* PIO_STATUS_BLOCK;

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
} POOL_TYPE;

