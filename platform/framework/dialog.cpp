// Dialogs: DoModal over the dialog manager's modal loop, the framework's
// subclassing of the dialog window at WM_INITDIALOG, data exchange.
#include "framework/state.h"

using namespace afx;

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_MESSAGE(WM_INITDIALOG, HandleInitDialog)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_lpszTemplateName(MAKEINTRESOURCEW(nIDTemplate)), m_pParentWnd(pParentWnd)
{
}

CDialog::CDialog(LPCWSTR lpszTemplateName, CWnd* pParentWnd)
    : m_lpszTemplateName(lpszTemplateName), m_pParentWnd(pParentWnd)
{
}

INT_PTR CDialog::DoModal()
{
    HINSTANCE instance = AfxGetResourceHandle();
    HRSRC info = ::FindResourceW(instance, m_lpszTemplateName, RT_DIALOG);
    if (info == nullptr)
        return -1;
    auto* tmpl = static_cast<LPCDLGTEMPLATEW>(::LockResource(::LoadResource(instance, info)));
    if (tmpl == nullptr || ::SizeofResource(instance, info) < sizeof(DLGTEMPLATE))
        return -1;
    CWnd* owner = m_pParentWnd != nullptr ? m_pParentWnd : AfxGetMainWnd();
    ThreadState& ts = Thread();
    ts.ModalOver.push_back(ts.Handling.size());
    m_nModalResult = ::DialogBoxIndirectParamW(instance, tmpl, owner != nullptr ? owner->m_hWnd : nullptr, AfxDlgProc,
                                               reinterpret_cast<LPARAM>(this));
    ts.ModalOver.pop_back();
    // WM_NCDESTROY has detached the object; a dialog that never reached
    // WM_INITDIALOG was never attached.
    if (m_hWnd != nullptr)
        UnsubclassWindow();
    return m_nModalResult;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::EndDialog(int nResult)
{
    ::EndDialog(m_hWnd, nResult);
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::OnOK()
{
    if (UpdateData(TRUE))
        EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM)
{
    return OnInitDialog();
}

INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Until WM_INITDIALOG the dialog is not the framework's; from then on
    // the framework's procedure sees every message first and hands the rest
    // to the dialog manager, which asks this procedure again (FALSE).
    if (message != WM_INITDIALOG || CWnd::FromHandlePermanent(hWnd) != nullptr)
        return FALSE;
    auto* dialog = reinterpret_cast<CDialog*>(lParam);
    if (dialog == nullptr || !dialog->SubclassWindow(hWnd))
        return FALSE;
    return CallWndProc(dialog, hWnd, message, wParam, lParam);
}

void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    if (pDX == nullptr || rControl.m_hWnd != nullptr)
        return;
    rControl.SubclassDlgItem(static_cast<UINT>(nIDC), pDX->m_pDlgWnd);
}
