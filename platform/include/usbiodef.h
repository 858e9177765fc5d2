// Function codes of the USB stack's I/O controls; usbioctl.h and usbuser.h
// build the control codes from them.
#pragma once

#include <wdm.h>

// CTL_CODE, the methods and the access bits come with the I/O manager's header.
#ifndef FILE_DEVICE_USB
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#endif

// Internal requests, sent by a client driver to the PDO.
#define USB_SUBMIT_URB                 0
#define USB_RESET_PORT                 1
#define USB_GET_ROOTHUB_PDO            3
#define USB_GET_PORT_STATUS            4
#define USB_ENABLE_PORT                5
#define USB_GET_HUB_COUNT              6
#define USB_CYCLE_PORT                 7
#define USB_GET_HUB_NAME               8
#define USB_IDLE_NOTIFICATION          9
#define USB_RECORD_FAILURE             10
#define USB_GET_BUS_INFO               264
#define USB_GET_CONTROLLER_NAME        265
#define USB_GET_BUSGUID_INFO           266
#define USB_GET_PARENT_HUB_INFO        267
#define USB_GET_DEVICE_HANDLE          268

// Requests to the host controller's device object.
#define HCD_GET_STATS_1                255
#define HCD_DIAGNOSTIC_MODE_ON         256
#define HCD_DIAGNOSTIC_MODE_OFF        257
#define HCD_GET_ROOT_HUB_NAME          258
#define HCD_GET_DRIVERKEY_NAME         265
#define HCD_GET_STATS_2                266
#define HCD_DISABLE_PORT               268
#define HCD_ENABLE_PORT                269
#define HCD_USER_REQUEST               270
