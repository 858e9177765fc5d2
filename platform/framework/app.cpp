// The application: the one CWinApp of a program, its start (wWinMain), the
// message loop and the command line.
#include "framework/state.h"

using namespace afx;

namespace {

CWinApp* TheApp = nullptr;

}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_pszAppName(lpszAppName)
{
    TheApp = this;
}

CWinApp::~CWinApp()
{
    if (TheApp == this)
        TheApp = nullptr;
}

int CWinApp::ExitInstance()
{
    return CWinThread::ExitInstance();
}

void CWinApp::ParseCommandLine(CCommandLineInfo& rCmdInfo)
{
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr)
        return;
    for (int i = 1; i < argc; ++i) {
        const WCHAR* param = argv[i];
        BOOL flag = FALSE;
        if (param[0] == u'-' || param[0] == u'/') {
            flag = TRUE;
            ++param;
        }
        rCmdInfo.ParseParam(param, flag, i + 1 == argc);
    }
    ::LocalFree(argv);
}

HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    return ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource));
}

void CCommandLineInfo::ParseParam(const WCHAR* pszParam, BOOL bFlag, BOOL bLast)
{
    if (bFlag) {
        CString word(pszParam);
        if (word.CompareNoCase(u"embedding") == 0)
            m_bRunEmbedded = TRUE;
        else if (word.CompareNoCase(u"automation") == 0)
            m_bRunAutomated = TRUE;
        else if (word.CompareNoCase(u"nologo") == 0)
            m_bShowSplash = FALSE;
        return;
    }
    if (m_strFileName.IsEmpty()) {
        m_strFileName = pszParam;
        if (m_nShellCommand == FileNew)
            m_nShellCommand = FileOpen;
    }
}

int CWinThread::ExitInstance()
{
    return static_cast<int>(m_msgCur.wParam);
}

BOOL CWinThread::PreTranslateMessage(MSG* pMsg)
{
    // A window of the framework may take the message first.
    for (HWND h = pMsg->hwnd; h != nullptr; h = ::GetParent(h)) {
        CWnd* w = CWnd::FromHandlePermanent(h);
        if (w != nullptr && w->PreTranslateMessage(pMsg))
            return TRUE;
    }
    return FALSE;
}

int CWinThread::Run()
{
    MSG msg{};
    for (;;) {
        BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1)
            break;
        if (!PreTranslateMessage(&msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        ReleaseBaseTemps();
    }
    m_msgCur = msg;
    return ExitInstance();
}

CWinApp* AFXAPI AfxGetApp()
{
    return TheApp;
}

CWnd* AFXAPI AfxGetMainWnd()
{
    return TheApp != nullptr ? TheApp->m_pMainWnd : nullptr;
}

HINSTANCE AFXAPI AfxGetInstanceHandle()
{
    if (TheApp != nullptr && TheApp->m_hInstance != nullptr)
        return TheApp->m_hInstance;
    return ::GetModuleHandleW(nullptr);
}

HINSTANCE AFXAPI AfxGetResourceHandle()
{
    return AfxGetInstanceHandle();
}

int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow)
{
    CWinApp* app = AfxGetApp();
    if (app == nullptr)
        return -1;
    app->m_hInstance = hInstance;
    app->m_lpCmdLine = lpCmdLine;
    app->m_nCmdShow = nCmdShow;
    int code;
    if (!app->InitInstance()) {
        if (app->m_pMainWnd != nullptr)
            app->m_pMainWnd->DestroyWindow();
        code = app->ExitInstance();
    } else {
        code = app->Run();
    }
    ReleaseBaseTemps();
    return DeletedUnderModalLoop() ? DeletedUnderModalLoopExitCode : code;
}

extern "C" __attribute__((visibility("default"))) int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance,
                                                                       LPWSTR lpCmdLine, int nShowCmd)
{
    return AfxWinMain(hInstance, hPrevInstance, lpCmdLine, nShowCmd);
}
