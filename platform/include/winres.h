// The stored form of a module's resources on this machine: what the
// resource compiler leaves behind. A module (program or library) exports one
// table named FenlowResources; FindResourceW and the functions that load
// icons, bitmaps, menus and dialogs read it.
//
// Types and names are texts or ordinals (MAKEINTRESOURCEW). The data is kept
// in the form the platform's resource section holds: RT_BITMAP a DIB without
// its file header (BITMAPINFOHEADER, colours, bits), RT_MENU and RT_DIALOG
// their templates, custom types (such as "PNG") the file's bytes. RT_ICON /
// RT_GROUP_ICON are not used: an icon is stored under the type
// FENLOW_RT_ICONIMAGE as a PNG file of its largest size.
#pragma once

#include <ntdef.h>
#include <windef.h>

#define FENLOW_RT_ICONIMAGE u"FENLOWICON"

typedef struct tagFENLOW_RESOURCE {
    LPCWSTR Type;
    LPCWSTR Name;
    const void* Data;
    DWORD Size;
} FENLOW_RESOURCE;

typedef struct tagFENLOW_RESOURCE_TABLE {
    DWORD Count;
    const FENLOW_RESOURCE* Entries;
} FENLOW_RESOURCE_TABLE;

#define FENLOW_RESOURCES_EXPORT "FenlowResources"
