// Digital rights management for kernel streaming: the record with which a
// driver names the device object (and the context on it) that protected
// content is forwarded to.
#pragma once

#include <wdm.h>

typedef struct tagDRMFORWARD {
    DWORD Flags;                    // 0
    PDEVICE_OBJECT DeviceObject;    // the next driver down the stack
    PFILE_OBJECT FileObject;        // NULL when the content goes to the device itself
    PVOID Context;                  // the lower driver's own, e.g. a pipe handle
} DRMFORWARD, *PDRMFORWARD;
typedef const DRMFORWARD* PCDRMFORWARD;
