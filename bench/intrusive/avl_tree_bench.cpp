// The intrusive AVL trees beside std::set: insertion and removal of a shuffled key set, and
// lookups (exact, and the heaps' best fit).

#include "vyr/intrusive/avl_tree.h"
#include "vyr/intrusive/heap_tree.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

using namespace NVyr::NContainer;
using NVyr::NMem::CHeapTree;

namespace
{
	// Each benchmark draws its keys from fg_ShuffledKeys, whose fixed seed gives an intrusive tree
	// and its std::set peer the same keys in the same order. The trees link nodes embedded in
	// records that a local vector owns, so the vector gets its final size first and must not
	// reallocate while a record is linked. Lookup cases fill their container before the timed
	// loop; insert-remove cases time the whole cycle from empty to empty.
	struct CElement
	{
		int64_t m_Key = 0;
		CAVLTreeLink m_Link;
	};
	using CTree = TCAVLTree<CElement, &CElement::m_Link, TCAVLTreeMemberKey<&CElement::m_Key>>;

	struct CSizeRecord
	{
		uint64_t m_Size = 0;
		CHeapTree::CNode m_Node;
	};

	std::vector<int64_t> fg_ShuffledKeys(size_t _Count)
	{
		std::vector<int64_t> Keys(_Count);
		// The factor 16 keeps the keys distinct with gaps between them: a count of 4 gives 0, 16,
		// 32 and 48 before the shuffle.
		for (size_t i = 0; i < _Count; ++i)
			Keys[i] = int64_t(i) * 16;
		std::shuffle(Keys.begin(), Keys.end(), std::mt19937_64(1));
		return Keys;
	}

	void BM_AVLTree_InsertRemove(benchmark::State &_State)
	{
		std::vector<int64_t> const Keys = fg_ShuffledKeys(size_t(_State.range(0)));
		std::vector<CElement> Elements(Keys.size());
		for (size_t i = 0; i < Keys.size(); ++i)
			Elements[i].m_Key = Keys[i];
		CTree Tree;
		for (auto _ : _State)
		{
			for (CElement &Element : Elements)
				Tree.f_Insert(Element);
			// Removal empties the tree, so the next iteration can link the same elements again.
			for (CElement &Element : Elements)
				Tree.f_Remove(Element);
		}
		// One item is an insertion together with its removal.
		_State.SetItemsProcessed(_State.iterations() * int64_t(Keys.size()));
	}

	void BM_StdSet_InsertRemove(benchmark::State &_State)
	{
		std::vector<int64_t> const Keys = fg_ShuffledKeys(size_t(_State.range(0)));
		std::set<int64_t> Set;
		for (auto _ : _State)
		{
			for (int64_t Key : Keys)
				Set.insert(Key);
			for (int64_t Key : Keys)
				Set.erase(Key);
		}
		_State.SetItemsProcessed(_State.iterations() * int64_t(Keys.size()));
	}

	void BM_AVLTree_Find(benchmark::State &_State)
	{
		std::vector<int64_t> const Keys = fg_ShuffledKeys(size_t(_State.range(0)));
		std::vector<CElement> Elements(Keys.size());
		CTree Tree;
		for (size_t i = 0; i < Keys.size(); ++i)
		{
			Elements[i].m_Key = Keys[i];
			Tree.f_Insert(Elements[i]);
		}
		for (auto _ : _State)
			for (int64_t Key : Keys)
				benchmark::DoNotOptimize(Tree.f_Find(Key));
		_State.SetItemsProcessed(_State.iterations() * int64_t(Keys.size()));
		// The elements are still linked here, so the root is cleared before Tree and then Elements
		// go out of scope.
		CTree::fs_ClearRoot(Tree);
	}

	void BM_StdSet_Find(benchmark::State &_State)
	{
		std::vector<int64_t> const Keys = fg_ShuffledKeys(size_t(_State.range(0)));
		std::set<int64_t> const Set(Keys.begin(), Keys.end());
		for (auto _ : _State)
			for (int64_t Key : Keys)
				benchmark::DoNotOptimize(Set.find(Key));
		_State.SetItemsProcessed(_State.iterations() * int64_t(Keys.size()));
	}

	void BM_HeapTree_BestFit(benchmark::State &_State)
	{
		std::vector<int64_t> const Keys = fg_ShuffledKeys(size_t(_State.range(0)));
		std::vector<CSizeRecord> Records(Keys.size());
		CHeapTree Tree;
		for (size_t i = 0; i < Keys.size(); ++i)
		{
			// The size is stored first because the insertion is passed the node and no size.
			Records[i].m_Size = uint64_t(Keys[i]);
			Tree.f_InsertBySize(Records[i].m_Node);
		}
		// A key plus 1 is never itself a key, so the search must go on to the next larger size.
		// With 64 records, key 16 asks for 17 and the best fit is 32; the largest key, 1008, asks
		// for 1009, which no record satisfies.
		for (auto _ : _State)
			for (int64_t Key : Keys)
				benchmark::DoNotOptimize(Tree.f_FindAtLeastBySize(uint64_t(Key) + 1));
		_State.SetItemsProcessed(_State.iterations() * int64_t(Keys.size()));
		CHeapTree::fs_Clear(Tree);
	}

	void BM_StdSet_BestFit(benchmark::State &_State)
	{
		std::vector<int64_t> const Keys = fg_ShuffledKeys(size_t(_State.range(0)));
		std::set<uint64_t> const Set(Keys.begin(), Keys.end());
		for (auto _ : _State)
			for (int64_t Key : Keys)
				benchmark::DoNotOptimize(Set.lower_bound(uint64_t(Key) + 1));
		_State.SetItemsProcessed(_State.iterations() * int64_t(Keys.size()));
	}
}

BENCHMARK(BM_AVLTree_InsertRemove)->Arg(64)->Arg(4096)->Arg(262144);
BENCHMARK(BM_StdSet_InsertRemove)->Arg(64)->Arg(4096)->Arg(262144);
BENCHMARK(BM_AVLTree_Find)->Arg(64)->Arg(4096)->Arg(262144);
BENCHMARK(BM_StdSet_Find)->Arg(64)->Arg(4096)->Arg(262144);
BENCHMARK(BM_HeapTree_BestFit)->Arg(64)->Arg(4096)->Arg(262144);
BENCHMARK(BM_StdSet_BestFit)->Arg(64)->Arg(4096)->Arg(262144);
