// Base types of the simulated platform, shared by kernel and user mode.
// Widths follow the platform's LLP64 model on an LP64 host: ULONG and LONG
// are 32-bit, pointers and SIZE_T are 64-bit, WCHAR is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef int16_t SHORT;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef unsigned char UCHAR;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef uint64_t ULONGLONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint64_t DWORD64;
typedef uint64_t ULONG64;
typedef int64_t LONG64;
typedef uint32_t ULONG32;
typedef int32_t LONG32;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint8_t UINT8;
typedef int8_t INT8;
typedef size_t SIZE_T;
typedef ptrdiff_t SSIZE_T;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t DWORD_PTR;
// One byte wide, while BOOL below is four, so a pointer to one cannot stand in for a pointer to
// the other. Storing a wider flag test drops the high bits: 0x100 becomes 0, which reads as FALSE.
typedef UCHAR BOOLEAN;
typedef int32_t BOOL;
// A distinct built-in type in C++, not an alias of USHORT, so pointers to the two do not convert
// without a cast.
typedef char16_t WCHAR;
typedef LONG NTSTATUS;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef LONG KPRIORITY;
typedef char CCHAR;

typedef UCHAR* PUCHAR;
typedef const UCHAR* PCUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG64* PULONG64;
typedef LONG64* PLONG64;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef BOOLEAN* PBOOLEAN;
typedef SIZE_T* PSIZE_T;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef DWORD_PTR* PDWORD_PTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef NTSTATUS* PNTSTATUS;

// Wide literals: the platform's L"" is 32-bit on this host, so system code
// writes WTEXT("...") for UTF-16 text.
#define WTEXT(s) u##s

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define IN
#define OUT
#define OPTIONAL
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define FIELD_OFFSET(type, field) offsetof(type, field)
// Steps back from an embedded field to the record that holds it: with the field at offset 16,
// address 0x1010 yields 0x1000. The address must really point at that field of such a record; a
// null address does not yield null unless the offset is 0.
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
// Needs a true array. An array parameter has decayed to a pointer, so a WCHAR* would give 8 / 2 =
// 4 whatever the buffer's length.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)
#define MAXULONG 0xFFFFFFFFu
#define MAXLONG 0x7FFFFFFF
#define MAXUSHORT 0xFFFFu

// Tests only the sign bit, so informational codes (0x4...) pass as well, while warnings such as
// 0x80000005 fail although NT_ERROR is false for them.
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
// The severity is the top two bits. The cast to ULONG keeps the shift from copying the sign bit:
// 0xC0000001 >> 30 is 3, not -1.
#define NT_INFORMATION(status) ((((ULONG)(status)) >> 30) == 1)
#define NT_WARNING(status) ((((ULONG)(status)) >> 30) == 2)
#define NT_ERROR(status) ((((ULONG)(status)) >> 30) == 3)

// Four-character pool tags are written as the bytes they show in memory.
#define POOL_TAG(a, b, c, d) \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | ((ULONG)(UCHAR)(d) << 24))

// Both views share the same eight bytes, low half first as on a little-endian machine: QuadPart
// 0x100000002 reads as HighPart 1, LowPart 2. Writing only LowPart leaves the old HighPart in the
// value.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

#include <guiddef.h>

// Buffer need not end in a terminator, so readers must stop at Length / sizeof(WCHAR) characters:
// "abc" has Length 6. The 16-bit byte counts limit a string to 32767 characters.
typedef struct _UNICODE_STRING {
    USHORT Length;          // bytes, without a terminator
    USHORT MaximumLength;   // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
// Only the record is const; Buffer still points to writable characters.
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

// Link embedded in a larger record, which CONTAINING_RECORD recovers. Lists are circular through a
// head: an empty head points to itself both ways, so a zeroed head is not an empty list.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Object attributes for Zw* and Ob* calls.
#define OBJ_PROTECT_CLOSE 0x00000001
#define OBJ_INHERIT 0x00000002
#define OBJ_PERMANENT 0x00000010
#define OBJ_EXCLUSIVE 0x00000020
#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_OPENIF 0x00000080
#define OBJ_KERNEL_HANDLE 0x00000200

// Holds pointers only, so the name and its buffer must stay valid while the record is in use.
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Evaluates p six times, so pass an expression without side effects. The name pointer is stored,
// not the text. The do/while form makes the macro one statement, usable in an unbraced if/else.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = nullptr;  \
    } while (0)

// Calling-convention and annotation words that system code carries; they
// mean nothing on this host.
#define NTAPI
#define WINAPI
#define STDMETHODCALLTYPE
#define CALLBACK
#define APIENTRY
#define __stdcall
#define __cdecl
// The argument vanishes in expansion, so a misspelled level or lock name still compiles and
// nothing checks the stated rule.
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_min_(irql)
#define _IRQL_requires_(irql)
#define _IRQL_raises_(irql)
#define _IRQL_saves_
#define _IRQL_restores_
#define _Function_class_(name)
#define _Use_decl_annotations_
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_bytes_(n)
#define _Out_writes_bytes_(n)
#define _Must_inspect_result_
#define _Requires_lock_held_(l)
#define _Requires_lock_not_held_(l)
#define _Acquires_lock_(l)
#define _Releases_lock_(l)
#define _Guarded_by_(l)
