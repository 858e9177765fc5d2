// The framework's extended dialog: a CDialog that may paint its own
// background colour (the control panel paints its own and uses none of it).
#pragma once

#include <afxwin.h>

class CDialogEx : public CDialog {
public:
    explicit CDialogEx(UINT nIDTemplate, CWnd* pParent = nullptr) : CDialog(nIDTemplate, pParent) {}
    explicit CDialogEx(LPCWSTR lpszTemplateName, CWnd* pParent = nullptr) : CDialog(lpszTemplateName, pParent) {}
};
