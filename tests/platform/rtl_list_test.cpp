// Doubly and singly linked lists, and the integrity checks that stop the
// system on a corrupted entry.
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "support/machine_fixture.h"

namespace {

struct Item {
    LIST_ENTRY Link;
    int Value;
};

std::vector<int> Values(LIST_ENTRY* head)
{
    std::vector<int> out;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
        out.push_back(CONTAINING_RECORD(e, Item, Link)->Value);
    return out;
}

TEST(RtlList, InsertAndRemoveKeepOrderAndReportEmptiness)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    Item a{{}, 1}, b{{}, 2}, c{{}, 3};
    InsertTailList(&head, &b.Link);
    InsertHeadList(&head, &a.Link);
    InsertTailList(&head, &c.Link);
    EXPECT_EQ(Values(&head), (std::vector<int>{1, 2, 3}));

    EXPECT_FALSE(RemoveEntryList(&b.Link));
    EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, Link)->Value, 3);
    EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, Link)->Value, 1);
    EXPECT_TRUE(IsListEmpty(&head));
    EXPECT_EQ(RemoveHeadList(&head), &head);    // empty: the head itself

    InsertTailList(&head, &a.Link);
    EXPECT_TRUE(RemoveEntryList(&a.Link));      // the list is empty afterwards

    LIST_ENTRY other;
    InitializeListHead(&other);
    InsertTailList(&head, &a.Link);
    InsertTailList(&other, &b.Link);
    InsertTailList(&other, &c.Link);
    // AppendTailList takes the first entry of a headless ring.
    RemoveEntryList(&other);
    AppendTailList(&head, &b.Link);
    EXPECT_EQ(Values(&head), (std::vector<int>{1, 2, 3}));
}

TEST(RtlList, SingleListPushesAndPopsAtTheFront)
{
    SINGLE_LIST_ENTRY head{};
    SINGLE_LIST_ENTRY x{}, y{};
    PushEntryList(&head, &x);
    PushEntryList(&head, &y);
    EXPECT_EQ(PopEntryList(&head), &y);
    EXPECT_EQ(PopEntryList(&head), &x);
    EXPECT_EQ(PopEntryList(&head), nullptr);
}

class RtlListDeathTest : public MachineTest {};

// Each corrupts a list in one way and then uses it.
void RemoveTwice()
{
    LIST_ENTRY head;
    Item a{{}, 1};
    Item b{{}, 2};
    InitializeListHead(&head);
    InsertTailList(&head, &a.Link);
    InsertTailList(&head, &b.Link);
    RemoveEntryList(&a.Link);
    RemoveEntryList(&a.Link);   // its neighbours no longer point back at it
}

void InsertAfterOverwrittenTail()
{
    LIST_ENTRY head;
    Item a{{}, 1};
    Item b{{}, 2};
    InitializeListHead(&head);
    InsertTailList(&head, &a.Link);
    a.Link.Flink = &b.Link;
    InsertTailList(&head, &b.Link);
}

void InsertBeforeOverwrittenHead()
{
    LIST_ENTRY head;
    Item a{{}, 1};
    Item b{{}, 2};
    InitializeListHead(&head);
    InsertHeadList(&head, &a.Link);
    a.Link.Blink = &b.Link;
    InsertHeadList(&head, &b.Link);
}

void RemoveFromOverwrittenHead()
{
    LIST_ENTRY head;
    Item a{{}, 1};
    InitializeListHead(&head);
    InsertTailList(&head, &a.Link);
    head.Blink = &head;
    RemoveHeadList(&head);
}

TEST_F(RtlListDeathTest, CorruptedEntriesStopTheSystem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* expected = "KERNEL_SECURITY_CHECK_FAILURE.*corrupted LIST_ENTRY";
    EXPECT_DEATH(RemoveTwice(), expected);
    EXPECT_DEATH(InsertAfterOverwrittenTail(), expected);
    EXPECT_DEATH(InsertBeforeOverwrittenHead(), expected);
    EXPECT_DEATH(RemoveFromOverwrittenHead(), expected);
}

}  // namespace
