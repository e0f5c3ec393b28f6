/*
 * Exercises the intrusive list both through its methods and through the raw words of its head and
 * links. Helpers copy those words out, and fg_CheckList compares them with an expected order, so a
 * wrong back link shows even when a forward walk looks right. The layout is a ring: the head word
 * holds the first link's address with bit 0 set, the last link's next holds the head's address,
 * and the first link's prev points to the last link. Later tests compare random operations with
 * std::list and log the order in which f_DeleteAll destroys elements.
 */
#include "vyr/container/linked_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <new>
#include <random>
#include <vector>

using namespace NVyr::NContainer;

namespace
{
	struct CElement
	{
		explicit CElement(int _Value = 0)
			: m_Value(_Value)
		{
		}
		int m_Value;
		CIntrusiveLink m_Link;
	};
	using CList = TCLinkedList<CElement>;

	// Filled by a plain memcpy from a link, so the field order here must match the link's own:
	// next first, then prev.
	struct CWords
	{
		uintptr_t m_Next;
		uintptr_t m_Prev;
	};

	uintptr_t fg_Address(void const *_p)
	{
		return reinterpret_cast<uintptr_t>(_p);
	}

	CWords fg_Words(CElement const &_Element)
	{
		CWords Words;
		std::memcpy(&Words, &_Element.m_Link, sizeof(Words));
		return Words;
	}

	uintptr_t fg_HeadWord(CList const &_List)
	{
		uintptr_t Word;
		std::memcpy(&Word, &_List, sizeof(Word));
		return Word;
	}

	// Checks every word of the list against the expected order of elements.
	void fg_CheckList(CList const &_List, std::vector<CElement const *> const &_Expected)
	{
		uintptr_t const Head = fg_Address(&_List);
		if (_Expected.empty())
		{
			// An empty list points to itself, with bit 0 set as for a first link.
			EXPECT_EQ(fg_HeadWord(_List), Head | 1);
			EXPECT_TRUE(_List.f_IsEmpty());
			return;
		}
		EXPECT_EQ(fg_HeadWord(_List), fg_Address(&_Expected.front()->m_Link) | 1);
		for (size_t i = 0; i < _Expected.size(); ++i)
		{
			CWords const Words = fg_Words(*_Expected[i]);
			uintptr_t const Next = i + 1 < _Expected.size() ? fg_Address(&_Expected[i + 1]->m_Link) : Head;
			// Index 0 wraps to the last element: in A, B, C the prev of A is C, and a lone
			// element's prev is its own link.
			uintptr_t const Prev = fg_Address(&_Expected[i == 0 ? _Expected.size() - 1 : i - 1]->m_Link);
			EXPECT_EQ(Words.m_Next, Next) << "element " << i;
			EXPECT_EQ(Words.m_Prev, Prev) << "element " << i;
		}
		std::vector<CElement const *> Walked;
		for (CElement const &Element : _List)
			Walked.push_back(&Element);
		EXPECT_EQ(Walked, _Expected);
		EXPECT_EQ(_List.f_GetLast(), _Expected.back());
	}

	struct CListFixture : public ::testing::Test
	{
		// Declared before m_List, so the list is destroyed first, while the elements it still
		// links exist.
		CElement m_A{1}, m_B{2}, m_C{3};
		CList m_List;
	};
}

TEST_F(CListFixture, OneElementLinksAndUnlinks)
{
	m_List.f_LinkFirst(m_A);
	EXPECT_EQ(fg_HeadWord(m_List), fg_Address(&m_A.m_Link) | 1);
	EXPECT_EQ(fg_Words(m_A).m_Next, fg_Address(&m_List));
	EXPECT_EQ(fg_Words(m_A).m_Prev, fg_Address(&m_A.m_Link));
	EXPECT_EQ(m_A.m_Link.f_GetHeadIfLast(), reinterpret_cast<CLinkedListHead const *>(&m_List));

	CList::fs_Unlink(m_A);
	EXPECT_EQ(fg_HeadWord(m_List), fg_Address(&m_List) | 1);
	EXPECT_EQ(fg_Words(m_A).m_Next, 0u);
	EXPECT_EQ(fg_Words(m_A).m_Prev, 0u);

	// Unlinking an element that is in no list does nothing.
	CList::fs_Unlink(m_A);
	EXPECT_FALSE(CList::fs_IsLinked(m_A));
	fg_CheckList(m_List, {});
}

TEST_F(CListFixture, UnlinkingTheLastThenTheFirst)
{
	m_List.f_LinkLast(m_A);
	m_List.f_LinkLast(m_B);
	m_List.f_LinkLast(m_C);
	fg_CheckList(m_List, {&m_A, &m_B, &m_C});
	// The prev word of A holds C's link and the next word of C holds the head, yet the accessors
	// must stop at the ends and give null.
	EXPECT_EQ(CList::fs_GetPrev(m_A), nullptr);
	EXPECT_EQ(CList::fs_GetNext(m_C), nullptr);
	EXPECT_EQ(m_B.m_Link.f_GetHeadIfLast(), nullptr);

	CList::fs_Unlink(m_C);
	EXPECT_EQ(fg_Words(m_B).m_Next, fg_Address(&m_List));
	// Removing the last element must also redirect the first one's prev, here from C to B.
	EXPECT_EQ(fg_Words(m_A).m_Prev, fg_Address(&m_B.m_Link));
	CList::fs_Unlink(m_A);
	EXPECT_EQ(fg_HeadWord(m_List), fg_Address(&m_B.m_Link) | 1);
	EXPECT_EQ(fg_Words(m_B).m_Prev, fg_Address(&m_B.m_Link));
	fg_CheckList(m_List, {&m_B});
}

TEST_F(CListFixture, LinkingAtEveryPosition)
{
	m_List.f_LinkFirst(m_B);
	m_List.f_LinkFirst(m_A); // before a first element
	m_List.f_LinkAfter(m_C, m_B); // after the last
	CElement D{4}, E{5};
	m_List.f_LinkAfter(D, m_A); // in the middle
	fg_CheckList(m_List, {&m_A, &D, &m_B, &m_C});
	{
		CElement Temporary{6};
		m_List.f_LinkAfter(Temporary, m_C);
		fg_CheckList(m_List, {&m_A, &D, &m_B, &m_C, &Temporary});
	} // destroying an element unlinks it
	fg_CheckList(m_List, {&m_A, &D, &m_B, &m_C});
	m_List.f_LinkLast(E);
	CList::fs_Unlink(D);
	fg_CheckList(m_List, {&m_A, &m_B, &m_C, &E});
	m_List.f_UnlinkAll();
	fg_CheckList(m_List, {});
	for (CElement const *pElement : {&m_A, &m_B, &m_C, &D, &E})
		EXPECT_EQ(fg_Words(*pElement).m_Next | fg_Words(*pElement).m_Prev, 0u);
}

TEST(LinkedList, DestroyingTheHeadUnlinksEveryElement)
{
	CElement A{1}, B{2};
	{
		CList List;
		List.f_LinkLast(A);
		List.f_LinkLast(B);
	}
	EXPECT_FALSE(CList::fs_IsLinked(A));
	EXPECT_FALSE(CList::fs_IsLinked(B));
}

TEST(LinkedList, RandomLinksAndUnlinksMatchStdList)
{
	// The fixed seed makes a failing step repeatable.
	std::mt19937 Random(5);
	std::vector<CElement> Elements(24);
	CList List;
	std::list<CElement const *> Expected;
	for (int Step = 0; Step < 4000; ++Step)
	{
		CElement &Element = Elements[Random() % Elements.size()];
		if (CList::fs_IsLinked(Element))
		{
			CList::fs_Unlink(Element);
			Expected.remove(&Element);
		}
		else if (Expected.empty() || Random() % 3 == 0)
		{
			List.f_LinkFirst(Element);
			Expected.push_front(&Element);
		}
		else
		{
			auto iPosition = std::next(Expected.begin(), Random() % Expected.size());
			List.f_LinkAfter(Element, *const_cast<CElement *>(*iPosition));
			// std::list inserts before the given iterator, so std::next yields the place after
			// iPosition that f_LinkAfter used.
			Expected.insert(std::next(iPosition), &Element);
		}
		ASSERT_NO_FATAL_FAILURE(fg_CheckList(List, {Expected.begin(), Expected.end()}));
	}
}

namespace
{
	std::vector<int> g_Destroyed;

	struct CClient
	{
		explicit CClient(int _Id)
			: m_Id(_Id)
		{
		}
		// Runs for a CBigClient too, after that class's own destructor has logged the negated id.
		virtual ~CClient() { g_Destroyed.push_back(m_Id); }
		int m_Id;
		CIntrusiveLink m_Link;
	};

	struct CPrefix
	{
		virtual ~CPrefix() = default;
		// With the vtable pointer this makes CPrefix 16 bytes on a 64-bit platform, which puts the
		// CClient part at offset 16.
		int64_t m_Padding = 0;
	};

	// Its CClient part is not at the start of the allocation, so freeing needs the most derived
	// object's address.
	struct CBigClient final : public CPrefix, public CClient
	{
		explicit CBigClient(int _Id)
			: CClient(_Id)
		{
		}
		~CBigClient() override { g_Destroyed.push_back(-m_Id); }
	};

	// Placement new on the allocator's block: the tests never free it themselves, so f_DeleteAll
	// has to.
	template <typename t_CObject>
	t_CObject *fg_NewOnDefaultHeap(int _Id)
	{
		size_t Size = sizeof(t_CObject);
		return new (NVyr::NMem::CAllocator_Heap::fs_Alloc(Size)) t_CObject(_Id);
	}
}

TEST(LinkedList, DeleteAllDestroysFromLastToFirst)
{
	g_Destroyed.clear();
	TCLinkedList<CClient> List;
	List.f_LinkLast(*fg_NewOnDefaultHeap<CClient>(1));
	List.f_LinkLast(*fg_NewOnDefaultHeap<CBigClient>(2));
	List.f_LinkLast(*fg_NewOnDefaultHeap<CClient>(3));
	List.f_DeleteAll();
	EXPECT_TRUE(List.f_IsEmpty());
	// Id 2 shows up twice: -2 from ~CBigClient, then 2 from the base destructor that follows it.
	EXPECT_EQ(g_Destroyed, (std::vector<int>{3, -2, 2, 1}));
}
