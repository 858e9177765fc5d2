/* Sizes and field offsets of the records in records_kernel.h or, with
   FENLOW_PROBE_USER, records_user.h, taken from one of two sets of headers.
   Built by scripts/crosscheck twice per list:
   - as C++ with the host compiler against the stand-ins (platform/include):
     the program prints "name value" per entry;
   - as C with the 64-bit cross compiler against the mingw-w64 headers
     (FENLOW_CROSS_PROBE): their count, then the same values in the order
     of the list, as 64-bit words in the object file's .probe section,
     since the cross binary cannot run here.
   C for the second, because mingw-w64's kernel headers do not all build as
   C++. */
#if defined(FENLOW_PROBE_USER)

/* The same names in both sets. */
#include <windows.h>
#include <setupapi.h>
#include <shellapi.h>
#include <dbt.h>
#include <commctrl.h>

#elif defined(FENLOW_CROSS_PROBE)

/* mmreg.h's bitmap records need the graphics headers; the checked ones do not. */
#define NOBITMAP
#include <ddk/wdm.h>
#include <windef.h>
#include <usb.h>
#include <ddk/usbdlib.h>
#include <ddk/usbbusif.h>
#include <usbioctl.h>
#include <usbuser.h>
#include <mmreg.h>
/* ksmedia.h uses TCHAR for a record of no interest here. */
typedef WCHAR TCHAR;
#include <ks.h>
#include <ksmedia.h>
/* drmk.h needs the kernel's COM declarations; both reach <wdm.h> as the
   ddk folder's, which the script adds after the system folders. */
#include <ddk/punknown.h>
#include <ddk/drmk.h>

#else

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbbusif.h>
#include <usbioctl.h>
#include <usbuser.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
#include <drmk.h>

#endif

#ifdef FENLOW_PROBE_USER
#define PROBE_RECORDS "records_user.h"
#else
#define PROBE_RECORDS "records_kernel.h"
#endif

#ifdef FENLOW_CROSS_PROBE

/* The section is padded to its alignment, so the count of entries leads. */
#define RECORD(type) +1
#define TAGGED(tag) +1
#define FIELD(type, field) +1
#define TFIELD(tag, field) +1
enum { ProbeEntries = 0
#include PROBE_RECORDS
};
#undef RECORD
#undef TAGGED
#undef FIELD
#undef TFIELD

#define RECORD(type) sizeof(type),
#define TAGGED(tag) sizeof(struct tag),
#define FIELD(type, field) offsetof(type, field),
#define TFIELD(tag, field) offsetof(struct tag, field),

__attribute__((section(".probe"), used)) const unsigned long long ProbeValues[] = {
    ProbeEntries,
#include PROBE_RECORDS
};

#else

#include <cstddef>
#include <cstdio>

#define PROBE_PRINT(name, value) std::printf("%s %zu\n", name, static_cast<size_t>(value));
#define RECORD(type) PROBE_PRINT("sizeof(" #type ")", sizeof(type))
#define TAGGED(tag) PROBE_PRINT("sizeof(struct_" #tag ")", sizeof(struct tag))
#define FIELD(type, field) PROBE_PRINT("offsetof(" #type "," #field ")", offsetof(type, field))
#define TFIELD(tag, field) PROBE_PRINT("offsetof(struct_" #tag "," #field ")", offsetof(struct tag, field))

int main()
{
#include PROBE_RECORDS
    return 0;
}

#endif
