#include "vyr/intrusive/avl_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

using namespace NVyr::NContainer;

namespace
{
	struct CElement
	{
		int64_t m_Key = 0;
		CAVLTreeLink m_Link; // not at offset 0, so element and link addresses differ
	};

	using CTree = TCAVLTree<CElement, &CElement::m_Link, TCAVLTreeMemberKey<&CElement::m_Key>>;
	static_assert(sizeof(CTree) == 8, "the head is one word");

	// The same order given as a three-way comparison, which the walks then use once a level.
	struct CThreeWayKey : TCAVLTreeMemberKey<&CElement::m_Key>
	{
		[[nodiscard]] static int64_t fs_Compare(int64_t _Left, int64_t _Right) noexcept { return _Left < _Right ? -1 : _Left > _Right; }
	};
	using CThreeWayTree = TCAVLTree<CElement, &CElement::m_Link, CThreeWayKey>;
	static_assert(TAVLTreeThreeWayKey<CThreeWayKey> && !TAVLTreeThreeWayKey<TCAVLTreeMemberKey<&CElement::m_Key>>);

	constexpr uint32_t mc_Left = CAVLBalance::mc_LeftHigher;
	constexpr uint32_t mc_Right = CAVLBalance::mc_RightHigher;
	constexpr uint32_t mc_Even = CAVLBalance::mc_Balanced;
	constexpr uint32_t mc_Detached = CAVLBalance::mc_Detached;

	template <typename t_CTree>
	uintptr_t &fg_HeadWord(t_CTree &_Tree)
	{
		return reinterpret_cast<uintptr_t &>(_Tree);
	}

	CElement *fg_Child(CElement const &_Element, bool _bRight)
	{
		uintptr_t const Word = _bRight ? _Element.m_Link.m_Right : _Element.m_Link.m_Left;
		auto *pLink = reinterpret_cast<CAVLTreeLink *>(Word & ~uintptr_t(1));
		return pLink ? &fg_GetElementOfMember<&CElement::m_Link>(*pLink) : nullptr;
	}

	// Checks order, heights against balance codes and the tags of every node; returns the height.
	int fg_CheckSubtree(CElement const *_pElement, int64_t const *_pLow, int64_t const *_pHigh, std::vector<int64_t> &_Keys)
	{
		if (!_pElement)
			return 0;
		uint32_t const Balance = _pElement->m_Link.f_GetBalance();
		EXPECT_NE(Balance, mc_Detached) << "key " << _pElement->m_Key;
		if (_pLow)
		{
			EXPECT_LT(*_pLow, _pElement->m_Key);
		}
		if (_pHigh)
		{
			EXPECT_LT(_pElement->m_Key, *_pHigh);
		}
		int const LeftHeight = fg_CheckSubtree(fg_Child(*_pElement, false), _pLow, &_pElement->m_Key, _Keys);
		_Keys.push_back(_pElement->m_Key);
		int const RightHeight = fg_CheckSubtree(fg_Child(*_pElement, true), &_pElement->m_Key, _pHigh, _Keys);
		uint32_t const Expected = LeftHeight == RightHeight ? mc_Even : LeftHeight == RightHeight + 1 ? mc_Left
			: RightHeight == LeftHeight + 1                                                           ? mc_Right
																									  : 99;
		EXPECT_EQ(Balance, Expected) << "key " << _pElement->m_Key << " heights " << LeftHeight << "/" << RightHeight;
		return std::max(LeftHeight, RightHeight) + 1;
	}

	template <typename t_CTree>
	void fg_CheckTree(t_CTree const &_Tree, std::set<int64_t> const &_Expected)
	{
		std::vector<int64_t> Keys;
		fg_CheckSubtree(_Tree.f_GetRoot(), nullptr, nullptr, Keys);
		ASSERT_TRUE(std::equal(Keys.begin(), Keys.end(), _Expected.begin(), _Expected.end()));
		Keys.clear();
		for (CElement &Element : _Tree)
			Keys.push_back(Element.m_Key);
		ASSERT_TRUE(std::equal(Keys.begin(), Keys.end(), _Expected.begin(), _Expected.end()));
	}

	struct CShape
	{
		int64_t m_Key;
		int64_t m_Left; // -1: none
		int64_t m_Right; // -1: none
		uint32_t m_Balance;
	};

	// A small tree over elements keyed 0..n-1 with convenient access.
	struct CTreeFixture : public ::testing::Test
	{
		std::vector<CElement> m_Elements = std::vector<CElement>(16);
		CTree m_Tree;

		CTreeFixture()
		{
			for (size_t i = 0; i < m_Elements.size(); ++i)
				m_Elements[i].m_Key = int64_t(i);
		}

		void f_Insert(std::initializer_list<int64_t> _Keys)
		{
			for (int64_t Key : _Keys)
				ASSERT_TRUE(m_Tree.f_Insert(m_Elements[Key]));
		}

		void f_ExpectShape(int64_t _Root, std::vector<CShape> const &_Shape)
		{
			ASSERT_EQ(m_Tree.f_GetRoot(), &m_Elements[_Root]);
			for (CShape const &Node : _Shape)
			{
				CElement const &Element = m_Elements[Node.m_Key];
				CElement *pLeft = fg_Child(Element, false);
				CElement *pRight = fg_Child(Element, true);
				EXPECT_EQ(pLeft ? pLeft->m_Key : -1, Node.m_Left) << "left of " << Node.m_Key;
				EXPECT_EQ(pRight ? pRight->m_Key : -1, Node.m_Right) << "right of " << Node.m_Key;
				EXPECT_EQ(Element.m_Link.f_GetBalance(), Node.m_Balance) << "balance of " << Node.m_Key;
			}
		}
	};
}

// The kinds of tree by short names, which the test names show in place of the trees' full types.
namespace NAVLTreeTest
{
	struct CLessKey
	{
		using CTree = ::CTree;
	};
	struct CThreeWayKey
	{
		using CTree = CThreeWayTree;
	};
}

template <typename t_CKind>
class CAVLTreeRandom : public ::testing::Test
{
};
using CAVLTreeKinds = ::testing::Types<NAVLTreeTest::CLessKey, NAVLTreeTest::CThreeWayKey>;
TYPED_TEST_SUITE(CAVLTreeRandom, CAVLTreeKinds);

TYPED_TEST(CAVLTreeRandom, OperationsMatchStdSetAndKeepInvariants)
{
	using CTree = typename TypeParam::CTree;
	for (uint32_t Seed : {1u, 2u, 3u})
	{
		constexpr int64_t mc_KeyRange = 300;
		std::mt19937_64 Random(Seed);
		std::vector<CElement> Elements(mc_KeyRange);
		for (int64_t i = 0; i < mc_KeyRange; ++i)
			Elements[i].m_Key = i * 2; // odd keys probe the gaps for the range finds
		CTree Tree;
		fg_HeadWord(Tree) = Seed & 1; // the head's bit 0 belongs to its owner
		std::set<int64_t> Expected;

		for (int Step = 0; Step < 6000; ++Step)
		{
			CElement &Element = Elements[Random() % mc_KeyRange];
			// Grow for the first part, then shrink, so both deep trees and emptying are seen.
			bool const bInsert = (Random() % 100) < (Step < 3000 ? 65u : 35u);
			bool const bPresent = Expected.count(Element.m_Key) != 0;
			if (bInsert && Step % 2)
			{
				CAVLTreeLink const Before = Element.m_Link;
				ASSERT_EQ(Tree.f_Insert(Element), !bPresent);
				if (bPresent)
				{
					ASSERT_EQ(std::memcmp(&Before, &Element.m_Link, sizeof(Before)), 0);
				}
				Expected.insert(Element.m_Key);
			}
			else if (bInsert)
			{
				// The element is made only when the key is absent, and the present one comes back otherwise.
				int nMade = 0;
				CElement &Got = Tree.f_FindOrInsert(Element.m_Key,
					[&]() -> CElement & {
						++nMade;
						return Element;
					});
				ASSERT_EQ(&Got, &Element);
				ASSERT_EQ(nMade, bPresent ? 0 : 1);
				Expected.insert(Element.m_Key);
			}
			else if (bPresent)
			{
				Tree.f_Remove(Element);
				ASSERT_EQ(Element.m_Link.f_GetBalance(), mc_Detached);
				Expected.erase(Element.m_Key);
			}
			else
				ASSERT_FALSE(CTree::fs_IsInTree(Element));

			ASSERT_EQ(fg_HeadWord(Tree) & 1, Seed & 1);
			ASSERT_NO_FATAL_FAILURE(fg_CheckTree(Tree, Expected));

			int64_t const Probe = int64_t(Random() % (mc_KeyRange * 2 + 2)) - 1;
			auto iAtLeast = Expected.lower_bound(Probe);
			auto iAbove = Expected.upper_bound(Probe);
			CElement *pFound = Tree.f_Find(Probe);
			CElement *pAtLeast = Tree.f_FindAtLeast(Probe);
			CElement *pAtMost = Tree.f_FindAtMost(Probe);
			ASSERT_EQ(pFound ? pFound->m_Key : -100, Expected.count(Probe) ? Probe : -100);
			ASSERT_EQ(pAtLeast ? pAtLeast->m_Key : -100, iAtLeast != Expected.end() ? *iAtLeast : -100);
			ASSERT_EQ(pAtMost ? pAtMost->m_Key : -100, iAbove != Expected.begin() ? *std::prev(iAbove) : -100);
		}

		// An owner's clear: every element once, each already detached, and then nothing left.
		std::set<int64_t> Visited;
		CTree::fs_ClearRoot(Tree,
			[&](CElement &_Element) {
				EXPECT_EQ(_Element.m_Link.f_GetBalance(), mc_Detached);
				EXPECT_TRUE(Visited.insert(_Element.m_Key).second);
				_Element.m_Link.m_Left = _Element.m_Link.m_Right = ~uintptr_t(0); // freed: the walk must not read it
			});
		EXPECT_EQ(Visited, Expected);
		EXPECT_TRUE(Tree.f_IsEmpty());
		EXPECT_EQ(fg_HeadWord(Tree) & 1, Seed & 1);
	}
}

TEST_F(CTreeFixture, ThreeInsertionsInAnyOrderGiveTheSameBalancedTree)
{
	// Single rotations for the sorted orders, double rotations for the zigzags.
	for (auto const &Order : std::vector<std::vector<int64_t>>{{1, 2, 3}, {3, 2, 1}, {3, 1, 2}, {1, 3, 2}, {2, 1, 3}})
	{
		CTree Tree;
		for (int64_t Key : Order)
			ASSERT_TRUE(Tree.f_Insert(m_Elements[Key]));
		ASSERT_EQ(Tree.f_GetRoot(), &m_Elements[2]);
		// Leaves read left word 0, right word 1: balanced, no children.
		for (int64_t Leaf : {1, 3})
		{
			EXPECT_EQ(m_Elements[Leaf].m_Link.m_Left, 0u);
			EXPECT_EQ(m_Elements[Leaf].m_Link.m_Right, 1u);
		}
		EXPECT_EQ(m_Elements[2].m_Link.f_GetBalance(), mc_Even);
		CTree::fs_ClearRoot(Tree);
	}
}

TEST_F(CTreeFixture, DuplicateKeyIsRefusedAndChangesNothing)
{
	f_Insert({4, 2, 6, 1});
	std::vector<CAVLTreeLink> Before;
	for (CElement &Element : m_Elements)
		Before.push_back(Element.m_Link);
	uintptr_t const HeadBefore = fg_HeadWord(m_Tree);

	CElement Duplicate;
	Duplicate.m_Key = 2;
	EXPECT_FALSE(m_Tree.f_Insert(Duplicate));
	EXPECT_EQ(Duplicate.m_Link.f_GetBalance(), mc_Detached);
	EXPECT_EQ(fg_HeadWord(m_Tree), HeadBefore);
	for (size_t i = 0; i < m_Elements.size(); ++i)
		EXPECT_EQ(std::memcmp(&Before[i], &m_Elements[i].m_Link, sizeof(CAVLTreeLink)), 0) << i;
}

TEST_F(CTreeFixture, RemovalCases)
{
	struct CCase
	{
		char const *m_pName;
		std::vector<int64_t> m_Insert;
		int64_t m_Remove;
		int64_t m_Root;
		std::vector<CShape> m_Shape;
	};
	std::vector<CCase> const Cases = {
		{"two children: the in-order predecessor takes the place", {2, 1, 3}, 2, 1, {{1, -1, 3, mc_Right}, {3, -1, -1, mc_Even}}},
		{"predecessor deep in the left subtree", {5, 2, 8, 1, 3, 9}, 5, 3, {{3, 2, 8, mc_Even}, {2, 1, -1, mc_Left}, {8, -1, 9, mc_Right}}},
		{"only a right child: the successor takes the place", {2, 1, 3, 4}, 3, 2, {{2, 1, 4, mc_Even}, {4, -1, -1, mc_Even}}},
		{"leaf whose removal leaves the parent heavy", {2, 1, 3, 4}, 1, 3, {{3, 2, 4, mc_Even}, {2, -1, -1, mc_Even}}},
		{"single rotation with a balanced child keeps the height", {2, 1, 4, 3, 5}, 1, 4, {{4, 2, 5, mc_Left}, {2, -1, 3, mc_Right}, {5, -1, -1, mc_Even}}},
		{"double rotation", {2, 1, 4, 3}, 1, 3, {{3, 2, 4, mc_Even}, {2, -1, -1, mc_Even}, {4, -1, -1, mc_Even}}},
		{"rebalancing goes on up the path",
			{5, 3, 8, 2, 4, 7, 10, 1, 6, 9, 11, 12},
			1,
			8,
			{{8, 5, 10, mc_Even}, {5, 3, 7, mc_Even}, {3, 2, 4, mc_Even}, {10, 9, 11, mc_Right}, {11, -1, 12, mc_Right}}},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CTree::fs_ClearRoot(m_Tree);
		for (int64_t Key : Case.m_Insert)
			ASSERT_TRUE(m_Tree.f_Insert(m_Elements[Key]));
		m_Tree.f_Remove(m_Elements[Case.m_Remove]);
		EXPECT_EQ(m_Elements[Case.m_Remove].m_Link.m_Left & 1, 1u);
		EXPECT_EQ(m_Elements[Case.m_Remove].m_Link.m_Right & 1, 1u);
		f_ExpectShape(Case.m_Root, Case.m_Shape);
		std::set<int64_t> Expected(Case.m_Insert.begin(), Case.m_Insert.end());
		Expected.erase(Case.m_Remove);
		fg_CheckTree(m_Tree, Expected);
	}
}

TEST_F(CTreeFixture, RemovingTheOnlyNodeKeepsTheHeadBit)
{
	for (uintptr_t Bit : {0u, 1u})
	{
		fg_HeadWord(m_Tree) = Bit;
		f_Insert({7});
		EXPECT_EQ(fg_HeadWord(m_Tree), reinterpret_cast<uintptr_t>(&m_Elements[7].m_Link) | Bit);
		m_Tree.f_Remove(m_Elements[7]);
		EXPECT_EQ(fg_HeadWord(m_Tree), Bit);
		EXPECT_TRUE(m_Tree.f_IsEmpty());
		EXPECT_FALSE(CTree::fs_IsInTree(m_Elements[7]));
	}
}

TEST_F(CTreeFixture, ClearDetachesEveryNodeAndEmptiesTheHead)
{
	f_Insert({8, 4, 12, 2, 6, 10, 14, 1, 3});
	fg_HeadWord(m_Tree) |= 1;
	CTree::fs_ClearRoot(m_Tree);
	EXPECT_EQ(fg_HeadWord(m_Tree), 1u);
	for (int64_t Key : {8, 4, 12, 2, 6, 10, 14, 1, 3})
		EXPECT_EQ(m_Elements[Key].m_Link.f_GetBalance(), mc_Detached) << Key;

	// The elements can go into a tree again.
	f_Insert({3, 1, 2});
	fg_CheckTree(m_Tree, {1, 2, 3});
}

TEST_F(CTreeFixture, IteratorWalksInKeyOrder)
{
	EXPECT_TRUE(m_Tree.begin() == m_Tree.end());
	f_Insert({9, 3, 12, 1, 5, 15, 4});
	std::vector<int64_t> Keys;
	for (auto Iterator = m_Tree.begin(); Iterator; ++Iterator)
		Keys.push_back(Iterator->m_Key);
	EXPECT_EQ(Keys, (std::vector<int64_t>{1, 3, 4, 5, 9, 12, 15}));
}

// Every count up to a few hundred: order, heights against balance codes, the head's bit kept; the
// elements chained through their own link words (as an owner that keeps them pending would); and the
// built tree then takes insertions and removals like any other.
TEST(CAVLTreeBuild, SortedElementsGiveAValidTree)
{
	for (size_t Count = 0; Count <= 300; Count += Count < 40 ? 1 : 37)
	{
		std::vector<CElement> Elements(Count + 2);
		for (size_t i = 0; i < Elements.size(); ++i)
			Elements[i].m_Key = int64_t(i) * 2;
		for (size_t i = 0; i + 1 < Count; ++i)
			Elements[i].m_Link.m_Left = reinterpret_cast<uintptr_t>(&Elements[i + 1]);
		CThreeWayTree Tree;
		fg_HeadWord(Tree) |= Count & 1;
		CElement *pNext = Count ? &Elements[0] : nullptr;
		size_t nHanded = 0;
		Tree.f_BuildSorted(Count,
			[&]() -> CElement & {
				CElement &Element = *pNext;
				pNext = reinterpret_cast<CElement *>(Element.m_Link.m_Left);
				++nHanded;
				return Element;
			});
		ASSERT_EQ(nHanded, Count);
		ASSERT_EQ(fg_HeadWord(Tree) & 1, Count & 1);
		std::set<int64_t> Expected;
		for (size_t i = 0; i < Count; ++i)
			Expected.insert(int64_t(i) * 2);
		ASSERT_NO_FATAL_FAILURE(fg_CheckTree(Tree, Expected)) << Count;

		ASSERT_TRUE(Tree.f_Insert(Elements[Count]));
		ASSERT_TRUE(Tree.f_Insert(Elements[Count + 1]));
		Expected.insert({int64_t(Count) * 2, int64_t(Count + 1) * 2});
		if (Count)
		{
			Tree.f_Remove(Elements[Count / 2]);
			Expected.erase(int64_t(Count / 2) * 2);
		}
		ASSERT_NO_FATAL_FAILURE(fg_CheckTree(Tree, Expected)) << Count;
		CThreeWayTree::fs_ClearRoot(Tree);
	}
}
