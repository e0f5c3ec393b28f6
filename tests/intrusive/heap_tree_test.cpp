#include "vyr/intrusive/heap_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

using NVyr::NContainer::CAVLBalance;
using NVyr::NMem::CHeapTree;

namespace
{
	// The two record shapes of the heaps: the free-size record keys by the word before the node,
	// the chunk and reservation records by the word after it.
	struct CSizeRecord
	{
		uint64_t m_Size = 0;
		CHeapTree::CNode m_Node;
		uint64_t m_ListHead = 0;
	};
	static_assert(sizeof(CSizeRecord) == 40);

	struct CAddressRecord
	{
		CHeapTree::CNode m_Node;
		uint64_t m_Address = 0;
		uint64_t m_Size = 0;
	};
	static_assert(sizeof(CAddressRecord) == 40);

	// Checks order and the balance word of every node against the subtree heights.
	int fg_CheckSubtree(CHeapTree::CNode const *_pNode, uint64_t (*_fKey)(CHeapTree::CNode const &), std::vector<uint64_t> &_Keys)
	{
		if (!_pNode)
			return 0;
		int const Left = fg_CheckSubtree(_pNode->m_pChild[0], _fKey, _Keys);
		uint64_t const Key = _fKey(*_pNode);
		EXPECT_TRUE(_Keys.empty() || _Keys.back() < Key) << Key;
		_Keys.push_back(Key);
		int const Right = fg_CheckSubtree(_pNode->m_pChild[1], _fKey, _Keys);
		uint64_t const Expected = Left == Right ? CAVLBalance::mc_Balanced
			: Left == Right + 1                 ? CAVLBalance::mc_LeftHigher
			: Right == Left + 1                 ? CAVLBalance::mc_RightHigher
												: 99;
		EXPECT_EQ(_pNode->m_Balance, Expected) << "key " << Key;
		return std::max(Left, Right) + 1;
	}

	void fg_CheckTree(CHeapTree const &_Tree, uint64_t (*_fKey)(CHeapTree::CNode const &), std::set<uint64_t> const &_Expected)
	{
		std::vector<uint64_t> Keys;
		fg_CheckSubtree(_Tree.f_GetRoot(), _fKey, Keys);
		ASSERT_TRUE(std::equal(Keys.begin(), Keys.end(), _Expected.begin(), _Expected.end()));
	}

	uint64_t fg_KeyOrMinus(CHeapTree::CNode const *_pNode, uint64_t (*_fKey)(CHeapTree::CNode const &))
	{
		return _pNode ? _fKey(*_pNode) : ~uint64_t(0);
	}
}

TEST(HeapTree, SizeTreeMatchesStdSetAndKeepsInvariants)
{
	std::mt19937_64 Random(7);
	std::vector<CSizeRecord> Records(256);
	for (size_t i = 0; i < Records.size(); ++i)
		Records[i].m_Size = 528 + 16 * i;
	CHeapTree Tree;
	std::set<uint64_t> Expected;
	for (int Step = 0; Step < 5000; ++Step)
	{
		CSizeRecord &Record = Records[Random() % Records.size()];
		bool const bPresent = Expected.count(Record.m_Size) != 0;
		if (Random() % 2)
		{
			ASSERT_EQ(Tree.f_InsertBySize(Record.m_Node), !bPresent);
			Expected.insert(Record.m_Size);
		}
		else if (bPresent)
		{
			Tree.f_RemoveBySize(Record.m_Node);
			ASSERT_EQ(Record.m_Node.m_Balance, CAVLBalance::mc_Detached);
			ASSERT_FALSE(CHeapTree::fs_IsInTree(Record.m_Node));
			Expected.erase(Record.m_Size);
		}
		ASSERT_NO_FATAL_FAILURE(fg_CheckTree(Tree, CHeapTree::fs_GetSize, Expected));

		// Best fit: the smallest size at least the request.
		uint64_t const Request = 512 + Random() % (16 * Records.size() + 32);
		auto iFit = Expected.lower_bound(Request);
		ASSERT_EQ(fg_KeyOrMinus(Tree.f_FindAtLeastBySize(Request), CHeapTree::fs_GetSize), iFit == Expected.end() ? ~uint64_t(0) : *iFit);
		ASSERT_EQ(fg_KeyOrMinus(Tree.f_FindBySize(Request), CHeapTree::fs_GetSize), Expected.count(Request) ? Request : ~uint64_t(0));
	}
}

TEST(HeapTree, AddressTreeMatchesStdSetAndKeepsInvariants)
{
	std::mt19937_64 Random(11);
	std::vector<CAddressRecord> Records(256);
	for (size_t i = 0; i < Records.size(); ++i)
		Records[i].m_Address = 0x7f0000000000 + 0x400000 * i;
	CHeapTree Tree;
	std::set<uint64_t> Expected;
	for (int Step = 0; Step < 5000; ++Step)
	{
		CAddressRecord &Record = Records[Random() % Records.size()];
		bool const bPresent = Expected.count(Record.m_Address) != 0;
		if (Random() % 2)
		{
			ASSERT_EQ(Tree.f_InsertByAddress(Record.m_Node), !bPresent);
			Expected.insert(Record.m_Address);
		}
		else if (bPresent)
		{
			Tree.f_RemoveByAddress(Record.m_Node);
			ASSERT_FALSE(CHeapTree::fs_IsInTree(Record.m_Node));
			Expected.erase(Record.m_Address);
		}
		ASSERT_NO_FATAL_FAILURE(fg_CheckTree(Tree, CHeapTree::fs_GetAddress, Expected));

		// A block's region: the greatest base at most the address; the region after: smallest at least.
		uint64_t const Address = 0x7f0000000000 - 0x1000 + Random() % (0x400000 * (Records.size() + 1));
		auto iAbove = Expected.upper_bound(Address);
		auto iAtLeast = Expected.lower_bound(Address);
		ASSERT_EQ(fg_KeyOrMinus(Tree.f_FindAtMostByAddress(Address), CHeapTree::fs_GetAddress), iAbove == Expected.begin() ? ~uint64_t(0) : *std::prev(iAbove));
		ASSERT_EQ(fg_KeyOrMinus(Tree.f_FindAtLeastByAddress(Address), CHeapTree::fs_GetAddress), iAtLeast == Expected.end() ? ~uint64_t(0) : *iAtLeast);
	}
}

TEST(HeapTree, InsertWritesBalancedLeafAndClearDetachesAll)
{
	std::vector<CAddressRecord> Records(7);
	CHeapTree Tree;
	for (size_t i = 0; i < Records.size(); ++i)
	{
		Records[i].m_Address = 0x10000 * (i + 1);
		ASSERT_TRUE(Tree.f_InsertByAddress(Records[i].m_Node));
	}
	CAddressRecord const &Leaf = Records[0];
	EXPECT_EQ(Leaf.m_Node.m_pChild[0], nullptr);
	EXPECT_EQ(Leaf.m_Node.m_pChild[1], nullptr);
	EXPECT_EQ(Leaf.m_Node.m_Balance, CAVLBalance::mc_Balanced);
	EXPECT_EQ(Tree.f_GetRoot(), &Records[3].m_Node);

	CHeapTree::fs_Clear(Tree);
	EXPECT_TRUE(Tree.f_IsEmpty());
	for (CAddressRecord const &Record : Records)
		EXPECT_EQ(Record.m_Node.m_Balance, CAVLBalance::mc_Detached);
}
