#include "vyr/intrusive/simple_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

using namespace NVyr::NContainer;

namespace
{
	// The exit-list shape: a link, then the signed 64-bit order key.
	struct CEntry
	{
		CSimpleLink m_Link;
		int64_t m_Key = 0;
		size_t m_Arrival = 0;
	};
	using CList = TCSimpleList<CEntry>;

	struct CWords
	{
		uintptr_t m_Next;
		uintptr_t m_Back;
	};

	uintptr_t fg_Address(void const *_p)
	{
		return reinterpret_cast<uintptr_t>(_p);
	}

	// The two words of the node (entry or head) at _Address.
	CWords fg_WordsAt(uintptr_t _Address)
	{
		CWords Words;
		std::memcpy(&Words, reinterpret_cast<void const *>(_Address), sizeof(Words));
		return Words;
	}

	template <typename t_CNode>
	CWords fg_Words(t_CNode const &_Node)
	{
		return fg_WordsAt(fg_Address(&_Node));
	}

	// Checks every word of the list against the expected order of entries.
	void fg_CheckList(CList const &_List, std::vector<CEntry const *> const &_Expected)
	{
		uintptr_t const Head = fg_Address(&_List);
		uintptr_t Before = Head;
		for (CEntry const *pEntry : _Expected)
		{
			EXPECT_EQ(fg_Words(*pEntry).m_Back, Before);
			EXPECT_EQ(fg_WordsAt(Before).m_Next, fg_Address(pEntry));
			Before = fg_Address(pEntry);
		}
		EXPECT_EQ(fg_WordsAt(Before).m_Next, Head);
		EXPECT_EQ(fg_Words(_List).m_Back, Before | 1);

		std::vector<CEntry const *> Walked;
		for (CEntry const &Entry : _List)
			Walked.push_back(&Entry);
		EXPECT_EQ(Walked, _Expected);
	}

	int64_t fg_GetKey(CEntry const &_Entry)
	{
		return _Entry.m_Key;
	}

	void fg_ExpectStablySorted(std::vector<int64_t> const &_Keys)
	{
		std::deque<CEntry> Entries(_Keys.size());
		CList List;
		for (size_t i = 0; i < _Keys.size(); ++i)
		{
			Entries[i].m_Key = _Keys[i];
			Entries[i].m_Arrival = i;
			List.f_LinkLast(Entries[i]);
		}
		List.f_Sort(fg_GetKey);

		std::vector<CEntry const *> Expected;
		for (CEntry const &Entry : Entries)
			Expected.push_back(&Entry);
		std::stable_sort(Expected.begin(), Expected.end(), [](CEntry const *_pLeft, CEntry const *_pRight) { return _pLeft->m_Key < _pRight->m_Key; });
		fg_CheckList(List, Expected);
	}
}

TEST(SimpleList, SortTable)
{
	struct CCase
	{
		char const *m_pName;
		std::vector<int64_t> m_Keys;
	};
	std::vector<CCase> Cases = {
		{"empty", {}},
		{"one", {7}},
		{"equal keys keep their order", {5, 3, 5, 1}},
		{"a single run", {8, 7, 6, 5, 4, 3, 2, 1}},
		{"negative and extreme keys", {0, -1, INT64_MAX, INT64_MIN, 1, -1, INT64_MIN, INT64_MAX, 0}},
		{"all equal", std::vector<int64_t>(40, 3)},
	};
	// Counts around and beyond the run length, including 17 to 24 (three runs: one merge pass
	// leaves two runs that still need a second pass).
	std::mt19937_64 Random(3);
	for (size_t Count : {2, 9, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 31, 32, 33, 63, 64, 65, 100, 257})
	{
		std::vector<int64_t> Keys(Count);
		for (int64_t &Key : Keys)
			Key = int64_t(Random() % 6) - 2; // few distinct keys: many ties
		Cases.push_back({"random", Keys});
		std::vector<int64_t> Descending(Count);
		for (size_t i = 0; i < Count; ++i)
			Descending[i] = int64_t(Count - i) / 2;
		Cases.push_back({"descending in pairs", Descending});
		std::vector<int64_t> Ascending(Count);
		for (size_t i = 0; i < Count; ++i)
			Ascending[i] = int64_t(i);
		Cases.push_back({"already sorted", Ascending});
	}
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(testing::Message() << Case.m_pName << ", " << Case.m_Keys.size() << " elements");
		fg_ExpectStablySorted(Case.m_Keys);
	}
}

TEST(SimpleList, UnlinkKeepsTheHeadMarked)
{
	CEntry A, B, C;
	CList List;
	fg_CheckList(List, {});
	EXPECT_EQ(fg_Words(List).m_Next, fg_Address(&List));
	EXPECT_EQ(fg_Words(List).m_Back, fg_Address(&List) | 1);

	List.f_LinkLast(B);
	List.f_LinkFirst(A);
	List.f_LinkAfter(C, B);
	fg_CheckList(List, {&A, &B, &C});
	EXPECT_EQ(List.f_GetPrev(A), nullptr);
	EXPECT_EQ(List.f_GetNext(C), nullptr);

	CList::fs_Unlink(C); // last: the head's back word keeps bit 0
	fg_CheckList(List, {&A, &B});
	EXPECT_EQ(fg_Words(C).m_Next | fg_Words(C).m_Back, 0u);
	CList::fs_Unlink(C); // in no list: nothing happens
	CList::fs_Unlink(A); // first
	fg_CheckList(List, {&B});
	{
		CEntry Temporary;
		List.f_LinkFirst(Temporary);
		fg_CheckList(List, {&Temporary, &B});
	} // destroying an entry unlinks it
	fg_CheckList(List, {&B});
	List.f_LinkLast(A);
	List.f_UnlinkAll();
	fg_CheckList(List, {});
	EXPECT_FALSE(CList::fs_IsLinked(A));
	EXPECT_FALSE(CList::fs_IsLinked(B));
}

TEST(SimpleList, DestroyingTheHeadUnlinksEveryEntry)
{
	CEntry A, B;
	{
		CList List;
		List.f_LinkLast(A);
		List.f_LinkLast(B);
	}
	EXPECT_FALSE(CList::fs_IsLinked(A));
	EXPECT_FALSE(CList::fs_IsLinked(B));
}
