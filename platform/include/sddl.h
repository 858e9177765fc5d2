// Security descriptors in their string form (SDDL) on the simulated
// platform: the conversion that user mode uses to build the descriptor of a
// named object.
//
// The stand-in understands the DACL part ("D:" with optional flags P, AI,
// AR, then ACEs "(A|D;flags;rights;;;sid)" with rights in hex or as GA, GR,
// GW, GX, and the SIDs WD, AU, SY, BA or "S-1-..."), which is what the
// system's own objects need, and builds the platform's self-relative binary
// form. The object manager does not keep descriptors (access is checked per
// handle, see docs/usermode.md).
#pragma once

#include <ntdef.h>

#define SDDL_REVISION_1 1

typedef PVOID PSECURITY_DESCRIPTOR;

extern "C" {

// *SecurityDescriptor is freed with LocalFree. FALSE with
// ERROR_INVALID_PARAMETER for a text outside the subset, ERROR_UNKNOWN_REVISION
// for another revision.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize);

}  // extern "C"
