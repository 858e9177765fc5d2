// Put in front of every user-mode translation unit that the cross check
// compiles. The project's headers spell wide literals WTEXT("..."); the
// platform's headers have no such macro, and there WCHAR is wchar_t, so
// the literal is L"...".
#pragma once

#define WTEXT(s) L##s
