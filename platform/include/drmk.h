// Digital rights management for kernel streaming: the record with which a
// driver names the device object (and the context on it) that protected
// content is forwarded to.
#pragma once

#include <wdm.h>
#include <unknwn.h>

typedef struct tagDRMFORWARD {
    DWORD Flags;                    // 0
    PDEVICE_OBJECT DeviceObject;    // the next driver down the stack
    PFILE_OBJECT FileObject;        // NULL when the content goes to the device itself
    PVOID Context;                  // the lower driver's own, e.g. a pipe handle
} DRMFORWARD, *PDRMFORWARD;
typedef const DRMFORWARD* PCDRMFORWARD;

// What the content's owner allows.
typedef struct tagDRMRIGHTS {
    BOOL CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS* PCDRMRIGHTS;

#define DEFINE_DRMRIGHTS_DEFAULT(name) const DRMRIGHTS name = {FALSE, 0, FALSE}


// {1915C967-3299-48CB-A3E4-69FD1D1B306E}
DEFINE_GUID(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B, 0x30, 0x6E);

// Offered by a stream that carries protected content: the port names the
// content (and its rights) that the stream will play.
DECLARE_INTERFACE_(IDrmAudioStream, IUnknown)
{
    STDMETHOD_(NTSTATUS, SetContentId)(ULONG ContentId, PCDRMRIGHTS DrmRights) PURE;
};
typedef IDrmAudioStream* PDRMAUDIOSTREAM;
