// The object manager: reference counts and deletion, kernel and user handles,
// per-process tables, type and access checks, named objects, and the clean-up
// of a process's leaked handles.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "machine/thread.h"
#include "ob/object.h"
#include "ob/process.h"
#include "support/machine_fixture.h"

namespace {

struct Widget {
    int Value;
};

struct Counts {
    int Deleted = 0;
    std::vector<ULONG_PTR> Closes;      // remaining handle counts seen by the close procedure
};
Counts* Seen = nullptr;

POBJECT_TYPE WidgetType()
{
    static POBJECT_TYPE type = [] {
        ob::TypeInfo info;
        info.Delete = [](void*) { ++Seen->Deleted; };
        info.Close = [](void*, PEPROCESS, ULONG_PTR remaining) { Seen->Closes.push_back(remaining); };
        info.Mapping = {0x1, 0x2, 0x4, 0x7};
        return ob::CreateType("Widget", info);
    }();
    return type;
}

constexpr ACCESS_MASK WidgetRead = 0x1;
constexpr ACCESS_MASK WidgetWrite = 0x2;

class ObTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Seen = &counts;
    }
    void TearDown() override
    {
        machine::CurrentThread()->Process = nullptr;
        MachineTest::TearDown();
        Seen = nullptr;
    }

    Widget* NewWidget(std::u16string_view name = {})
    {
        void* body = nullptr;
        EXPECT_EQ(ob::CreateObject(WidgetType(), sizeof(Widget), name, &body), STATUS_SUCCESS);
        return static_cast<Widget*>(body);
    }

    void RunAs(PEPROCESS process) { machine::CurrentThread()->Process = process; }

    Counts counts;
};

TEST_F(ObTest, TheLastReferenceDeletesTheObject)
{
    Widget* w = NewWidget();
    EXPECT_EQ(ob::PointerCount(w), 1);
    HANDLE h;
    ASSERT_EQ(ob::InsertHandle(w, WidgetRead, true, &h), STATUS_SUCCESS);
    EXPECT_EQ(ob::PointerCount(w), 2);
    EXPECT_EQ(ObfReferenceObject(w), 3);

    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(h, 0, WidgetType(), KernelMode, &object, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(object, w);
    EXPECT_EQ(ob::PointerCount(w), 4);
    ObDereferenceObject(object);
    ObDereferenceObject(w);
    ObDereferenceObject(w);         // the creator's reference: the handle keeps it alive
    EXPECT_EQ(counts.Deleted, 0);
    EXPECT_EQ(ob::LiveObjects(WidgetType()), 1u);

    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(counts.Closes, std::vector<ULONG_PTR>{0});
    EXPECT_EQ(counts.Deleted, 1);
    EXPECT_EQ(ob::LiveObjects(WidgetType()), 0u);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
}

TEST_F(ObTest, KernelHandlesCarryTheHighBitAndAreRefusedToUserMode)
{
    Widget* w = NewWidget();
    HANDLE kernel, user;
    ASSERT_EQ(ob::InsertHandle(w, WidgetRead, true, &kernel), STATUS_SUCCESS);
    PEPROCESS app = ob::CreateProcess("app.exe");
    RunAs(app);
    ASSERT_EQ(ob::InsertHandle(w, WidgetRead, false, &user), STATUS_SUCCESS);
    EXPECT_TRUE(ob::IsKernelHandle(kernel));
    EXPECT_FALSE(ob::IsKernelHandle(user));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(kernel) & 0xFFFFFFFF80000000ull, 0xFFFFFFFF80000000ull);
    EXPECT_EQ(ob::HandleCount(w), 2);

    PVOID object;
    EXPECT_EQ(ObReferenceObjectByHandle(kernel, WidgetRead, WidgetType(), UserMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ob::CloseHandle(kernel, UserMode), STATUS_INVALID_HANDLE);
    ASSERT_EQ(ObReferenceObjectByHandle(kernel, WidgetRead, WidgetType(), KernelMode, &object, nullptr),
              STATUS_SUCCESS);     // valid from kernel mode in any process
    ObDereferenceObject(object);

    // A user handle belongs to its process's table only.
    RunAs(nullptr);
    EXPECT_EQ(ObReferenceObjectByHandle(user, 0, WidgetType(), KernelMode, &object, nullptr), STATUS_INVALID_HANDLE);
    RunAs(app);
    ASSERT_EQ(ObReferenceObjectByHandle(user, WidgetRead, WidgetType(), UserMode, &object, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);

    EXPECT_EQ(ZwClose(user), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);
    EXPECT_EQ(counts.Closes, (std::vector<ULONG_PTR>{1, 0}));
    RunAs(nullptr);
    ob::DestroyProcess(app);
    ObDereferenceObject(w);
    EXPECT_EQ(counts.Deleted, 1);
}

TEST_F(ObTest, TypeAndAccessAreChecked)
{
    Widget* w = NewWidget();
    HANDLE h;
    ASSERT_EQ(ob::InsertHandle(w, WidgetRead, false, &h), STATUS_SUCCESS);
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *ExEventObjectType, KernelMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(ObReferenceObjectByHandle(h, WidgetWrite, WidgetType(), UserMode, &object, nullptr),
              STATUS_ACCESS_DENIED);
    // Kernel mode is not access-checked, as on the platform.
    ASSERT_EQ(ObReferenceObjectByHandle(h, WidgetWrite, WidgetType(), KernelMode, &object, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
    // Generic rights map through the type.
    OBJECT_HANDLE_INFORMATION info{};
    HANDLE all;
    ASSERT_EQ(ob::InsertHandle(w, GENERIC_ALL, false, &all), STATUS_SUCCESS);
    ASSERT_EQ(ObReferenceObjectByHandle(all, GENERIC_WRITE, nullptr, UserMode, &object, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.GrantedAccess, 0x7u);
    ObDereferenceObject(object);
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x1234), 0, nullptr, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    ZwClose(h);
    ZwClose(all);
    ObDereferenceObject(w);
}

TEST_F(ObTest, DuplicatedHandlesReferToTheSameObject)
{
    Widget* w = NewWidget();
    w->Value = 7;
    HANDLE h, copy;
    ASSERT_EQ(ob::InsertHandle(w, WidgetRead, false, &h), STATUS_SUCCESS);
    ASSERT_EQ(ZwDuplicateObject(NtCurrentProcess(), h, NtCurrentProcess(), &copy, 0, OBJ_KERNEL_HANDLE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE),
              STATUS_SUCCESS);
    EXPECT_TRUE(ob::IsKernelHandle(copy));
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);       // closed by the duplication
    PVOID object;
    OBJECT_HANDLE_INFORMATION info;
    ASSERT_EQ(ObReferenceObjectByHandle(copy, 0, WidgetType(), KernelMode, &object, &info), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<Widget*>(object)->Value, 7);
    EXPECT_EQ(info.GrantedAccess, WidgetRead);
    ObDereferenceObject(object);
    ZwClose(copy);
    ObDereferenceObject(w);
    EXPECT_EQ(counts.Deleted, 1);
}

TEST_F(ObTest, NamedObjectsAreSharedAndLeaveTheNamespaceWithTheirLastHandle)
{
    Widget* w = NewWidget(u"\\BaseNamedObjects\\Settings");
    void* clash = nullptr;
    EXPECT_EQ(ob::CreateObject(WidgetType(), sizeof(Widget), u"\\basenamedobjects\\SETTINGS", &clash),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(ob::LookupNamed(u"\\BaseNamedObjects\\Settings", *ExEventObjectType), nullptr);
    void* found = ob::LookupNamed(u"\\BASENAMEDOBJECTS\\settings", WidgetType());
    EXPECT_EQ(found, w);
    ObDereferenceObject(found);
    EXPECT_EQ(ob::NameOf(w), u"\\BaseNamedObjects\\Settings");

    HANDLE h;
    ASSERT_EQ(ob::InsertHandle(w, WidgetRead, false, &h), STATUS_SUCCESS);
    ZwClose(h);
    // The name went with the last handle; the pointer still holds the object.
    EXPECT_EQ(ob::LookupNamed(u"\\BaseNamedObjects\\Settings", nullptr), nullptr);
    EXPECT_EQ(counts.Deleted, 0);
    Widget* again = NewWidget(u"\\BaseNamedObjects\\Settings");
    EXPECT_NE(again, w);
    ObDereferenceObject(w);
    ObDereferenceObject(again);
    EXPECT_EQ(counts.Deleted, 2);

    bool created = false;
    void* body = nullptr;
    ASSERT_EQ(ob::OpenOrCreateNamed(WidgetType(), sizeof(Widget), u"\\X", [](void* b) { static_cast<Widget*>(b)->Value = 5; },
                                    &body, &created),
              STATUS_SUCCESS);
    EXPECT_TRUE(created);
    void* second = nullptr;
    ASSERT_EQ(ob::OpenOrCreateNamed(WidgetType(), sizeof(Widget), u"\\x", nullptr, &second, &created), STATUS_SUCCESS);
    EXPECT_FALSE(created);
    EXPECT_EQ(second, body);
    EXPECT_EQ(static_cast<Widget*>(second)->Value, 5);
    ObDereferenceObject(second);
    ObDereferenceObject(body);
}

TEST_F(ObTest, DestroyingAProcessClosesTheHandlesItLeaked)
{
    Widget* w = NewWidget();
    PEPROCESS app = ob::CreateProcess("leaky.exe");
    EXPECT_NE(app->UniqueProcessId, ob::SystemProcess()->UniqueProcessId);
    EXPECT_NE(app->AddressSpaceId, ob::SystemProcess()->AddressSpaceId);
    RunAs(app);
    EXPECT_EQ(PsGetCurrentProcess(), app);
    HANDLE a, b;
    ASSERT_EQ(ob::InsertHandle(w, WidgetRead, false, &a), STATUS_SUCCESS);
    ASSERT_EQ(ob::InsertHandle(w, WidgetRead, false, &b), STATUS_SUCCESS);
    EXPECT_EQ(ob::HandleCount(app), 2u);
    std::vector<ob::HandleInfo> open = ob::Handles(app);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].TypeName, "Widget");
    RunAs(nullptr);
    EXPECT_EQ(PsGetCurrentProcess(), ob::SystemProcess());

    // Someone waits for the process to end.
    ObfReferenceObject(app);
    EXPECT_EQ(ob::DestroyProcess(app), 2u);
    EXPECT_EQ(counts.Closes, (std::vector<ULONG_PTR>{1, 0}));
    EXPECT_EQ(ob::FindProcess(app->UniqueProcessId), nullptr);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(app, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    ObDereferenceObject(app);
    ObDereferenceObject(w);
    EXPECT_EQ(counts.Deleted, 1);
}

TEST_F(ObTest, ShutdownReportsTheKernelHandlesLeftOpen)
{
    Widget* w = NewWidget(u"\\Leaked");
    HANDLE h;
    ASSERT_EQ(ob::InsertHandle(w, WidgetRead, true, &h), STATUS_SUCCESS);
    ObDereferenceObject(w);
    testing::internal::CaptureStderr();
    Reboot();
    std::string printed = testing::internal::GetCapturedStderr();
    std::vector<ob::HandleInfo> leaks;
    for (const ob::HandleInfo& leak : ob::LastKernelHandleLeaks())
        if (leak.TypeName == "Widget")
            leaks.push_back(leak);
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_EQ(leaks[0].Handle, h);
    EXPECT_EQ(leaks[0].TypeName, "Widget");
    EXPECT_EQ(leaks[0].ObjectName, u"\\Leaked");
    EXPECT_NE(printed.find("Widget \"\\Leaked\""), std::string::npos) << printed;
    EXPECT_EQ(counts.Deleted, 1);       // closed at shutdown
}

TEST_F(ObTest, MisusedReferencesBugCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Widget* w = NewWidget();
            ObDereferenceObject(w);
            ObDereferenceObject(w);
        },
        "not a live object|heap-use-after-free");
    EXPECT_DEATH(
        {
            static char block[512];
            ObfReferenceObject(block + 256);
        },
        "no object header");
}

}  // namespace
