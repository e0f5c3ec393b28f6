// Ordered sets and maps of strings: order, sharing of the stored strings, and nodes back to the pool.

#include "vyr/container/map.h"
#include "vyr/container/set.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace NVyr;
using namespace NVyr::NContainer;
using namespace NVyr::NStr;

namespace
{
	// A pool that counts the nodes it has handed out and not got back.
	template <int t_Id>
	struct TCCountingPool
	{
		static inline int64_t ms_nTaken = 0;
		static inline std::set<void *> ms_Live;

		static void *fs_Alloc()
		{
			void *pNode = std::malloc(32);
			ms_Live.insert(pNode);
			++ms_nTaken;
			return pNode;
		}
		static void fs_Free(void *_pNode) noexcept
		{
			EXPECT_EQ(ms_Live.erase(_pNode), 1u) << "a node freed twice or not from this pool";
			std::free(_pNode);
		}
		static void fs_FreeMany(void *const *_ppNodes, size_t _nNodes, bool = false) noexcept
		{
			for (size_t i = 0; i < _nNodes; ++i)
				fs_Free(_ppNodes[i]);
		}
	};

	using CSetPool = TCCountingPool<0>;
	using CMapPool = TCCountingPool<1>;
	using CTestSet = TCSet<CWStr, CSetPool>;
	using CTestMap = TCMap<CStr, CStr, CMapPool>;

	int64_t fg_RefCount(CStrBlock const *_pBlock) { return _pBlock ? _pBlock->m_RefCount.load() : 0; }
}

TEST(StringSet, FindsInsertsAndSharesTheStoredString)
{
	{
		CTestSet Set;
		CWStr Abc(u"abc");
		CWStr const *pStored = Set.f_Insert(Abc);
		ASSERT_NE(pStored, nullptr);
		EXPECT_EQ(pStored->f_GetBlock(), Abc.f_GetBlock());
		EXPECT_EQ(fg_RefCount(Abc.f_GetBlock()), 2);
		EXPECT_EQ(Set.f_Insert(CWStr(u"abc")), pStored); // an equal string is found, not stored again
		EXPECT_EQ(CSetPool::ms_Live.size(), 1u);

		for (char16_t const *pText : {u"ab", u"abd", u"", u"\u00E9", u"b"})
			Set.f_Insert(CWStr(pText));
		EXPECT_EQ(CSetPool::ms_Live.size(), 6u); // u"" is the null handle, stored once
		EXPECT_NE(Set.f_Find(CWStr()), nullptr);
		EXPECT_NE(Set.f_Find(CWStr(u"ab")), nullptr);
		EXPECT_EQ(Set.f_Find(CWStr(u"a")), nullptr);
		EXPECT_EQ(Set.f_Find(CWStr(u"ABC")), nullptr); // exact units

		Set.f_Clear();
		EXPECT_TRUE(Set.f_IsEmpty());
		EXPECT_TRUE(CSetPool::ms_Live.empty());
		EXPECT_EQ(fg_RefCount(Abc.f_GetBlock()), 1);
		Set.f_Insert(Abc);
	}
	EXPECT_TRUE(CSetPool::ms_Live.empty()) << "the destructor returns every node";
}

TEST(StringSet, ManyStringsStayOrderedAndFindable)
{
	CTestSet Set;
	std::set<std::u16string> Model;
	uint32_t Seed = 1;
	for (int i = 0; i < 2000; ++i)
	{
		Seed = Seed * 1103515245 + 12345;
		std::u16string Text;
		for (uint32_t n = (Seed >> 8) % 4; n-- > 0;)
			Text.push_back(char16_t(u'a' + (Seed >> (n * 3 + 12)) % 3 + (n == 0 && (Seed & 0x10000) ? 0xFF00 : 0)));
		CWStr Str(Text.c_str());
		bool bNew = Model.insert(Text).second;
		bool bWasThere = Set.f_Find(Str) != nullptr;
		EXPECT_EQ(bWasThere, !bNew);
		Set.f_Insert(Str);
	}
	EXPECT_EQ(int64_t(CSetPool::ms_Live.size()), int64_t(Model.size()));
	for (auto const &Text : Model)
		EXPECT_NE(Set.f_Find(CWStr(Text.c_str())), nullptr);
}

TEST(StringSetMap, RandomOperationsMatchStdMapAndSet)
{
	// Short keys over a few units, the top-bit ones included, so prefixes, word boundaries and the unsigned
	// order all come up; clears now and then, and a copy checked against the model at the end.
	{
		CTestMap Map;
		CTestSet Set;
		std::map<std::string, std::string> ModelMap;
		std::set<std::u16string> ModelSet;
		std::mt19937_64 Random(26);
		auto fKey = [&] {
			std::string Key;
			for (uint64_t n = Random() % 19; n-- > 0;)
				Key.push_back("ab\x80\xFF"[Random() % 4]);
			return Key;
		};
		for (int Step = 0; Step < 20000; ++Step)
		{
			std::string const Key = fKey();
			std::u16string const WideKey(Key.begin(), Key.end());
			CStr const Str(Key.c_str()); // a null handle for the empty key, as stored keys are
			CWStr const WideStr(WideKey.c_str());
			if (Step % 5000 == 4999)
			{
				Map.f_Clear();
				Set.f_Clear();
				ModelMap.clear();
				ModelSet.clear();
				ASSERT_TRUE(CMapPool::ms_Live.empty() && CSetPool::ms_Live.empty());
			}
			else if (Random() % 2)
			{
				std::string const Value = std::to_string(Step);
				auto [iModel, bNew] = ModelMap.try_emplace(Key, Value);
				ASSERT_TRUE(*Map.f_FindOrInsert(Str, CStr(Value.c_str())) == CStr(iModel->second.c_str())) << Key;
				ModelSet.insert(WideKey);
				ASSERT_EQ(Set.f_Insert(WideStr)->f_GetLength(), mint(WideKey.size()));
			}
			else
			{
				auto iModel = ModelMap.find(Key);
				CStr const *pValue = Map.f_Find(Str);
				ASSERT_EQ(pValue != nullptr, iModel != ModelMap.end()) << Key;
				if (pValue)
				{
					ASSERT_TRUE(*pValue == CStr(iModel->second.c_str()));
				}
				CWStr const *pStored = Set.f_Find(WideStr);
				ASSERT_EQ(pStored != nullptr, ModelSet.count(WideKey) != 0);
				if (pStored)
				{
					ASSERT_EQ(fg_CompareStr(*pStored, WideStr), 0);
				}
			}
			ASSERT_EQ(CMapPool::ms_Live.size(), ModelMap.size());
			ASSERT_EQ(CSetPool::ms_Live.size(), ModelSet.size());
		}
		CTestMap Copy(Map);
		for (auto const &[Key, Value] : ModelMap)
		{
			CStr const *pValue = Copy.f_Find(CStr(Key.c_str()));
			ASSERT_TRUE(pValue && *pValue == CStr(Value.c_str())) << Key;
		}
		EXPECT_EQ(CMapPool::ms_Live.size(), 2 * ModelMap.size());
	}
	EXPECT_TRUE(CMapPool::ms_Live.empty() && CSetPool::ms_Live.empty());
}

TEST(StringMap, FindOrInsertKeepsThePresentValue)
{
	{
		CTestMap Map;
		CStr Key("Host"), Value("localhost");
		CStr *pValue = Map.f_FindOrInsert(Key, Value);
		EXPECT_TRUE(*pValue == CStr("localhost"));
		EXPECT_EQ(pValue->f_GetBlock(), Value.f_GetBlock());
		EXPECT_EQ(fg_RefCount(Key.f_GetBlock()), 2);

		CStr *pAgain = Map.f_FindOrInsert(CStr("Host"), CStr("other"));
		EXPECT_EQ(pAgain, pValue);
		EXPECT_TRUE(*pAgain == CStr("localhost"));
		*pAgain = CStr("changed");
		EXPECT_TRUE(*Map.f_FindOrInsert(Key, CStr()) == CStr("changed"));

		Map.f_FindOrInsert(CStr(), CStr("empty key"));
		Map.f_FindOrInsert(CStr("\xE9"), CStr("high byte"));
		Map.f_FindOrInsert(CStr("Hos"), CStr("prefix"));
		EXPECT_EQ(CMapPool::ms_Live.size(), 4u);
		EXPECT_TRUE(*Map.f_FindOrInsert(CStr(""), CStr("x")) == CStr("empty key"));

		Map.f_Clear();
		EXPECT_TRUE(CMapPool::ms_Live.empty());
		EXPECT_EQ(fg_RefCount(Key.f_GetBlock()), 1);
		EXPECT_EQ(fg_RefCount(Value.f_GetBlock()), 1);
		Map.f_FindOrInsert(Key, Value);
	}
	EXPECT_TRUE(CMapPool::ms_Live.empty());
}

TEST(StringMap, CopyTakesEveryPairAndAssignmentReplaces)
{
	CTestMap Source;
	for (char const *pKey : {"b", "a", "c", "ab"})
		Source.f_FindOrInsert(CStr(pKey), CStr(pKey) + "!");
	{
		CTestMap Copy(Source);
		EXPECT_EQ(CMapPool::ms_Live.size(), 8u);
		for (char const *pKey : {"b", "a", "c", "ab"})
			EXPECT_TRUE(*Copy.f_FindOrInsert(CStr(pKey), CStr()) == CStr(pKey) + "!") << pKey;

		CTestMap Target;
		Target.f_FindOrInsert(CStr("a"), CStr("old"));
		Target.f_FindOrInsert(CStr("z"), CStr("gone"));
		Target = Source;
		EXPECT_TRUE(*Target.f_FindOrInsert(CStr("a"), CStr()) == CStr("a!"));
		EXPECT_EQ(CMapPool::ms_Live.size(), 12u); // "z" left with the assignment
		CTestMap const &Same = Target;
		Target = Same;
		EXPECT_EQ(CMapPool::ms_Live.size(), 12u);
	}
	EXPECT_EQ(CMapPool::ms_Live.size(), 4u);
}

TEST(StringSetMapProcessPool, NodesComeBackToTheProcessPool)
{
	// The default pool hands back the node it got last, so a freed node is the next one taken.
	TCSet<CWStr> Set;
	CWStr const *pFirst = Set.f_Insert(CWStr(u"x"));
	Set.f_Clear();
	CWStr const *pSecond = Set.f_Insert(CWStr(u"y"));
	EXPECT_EQ(pFirst, pSecond);

	TCMap<CStr, CStr> Map;
	for (int i = 0; i < 300; ++i) // more than one page of nodes
		Map.f_FindOrInsert(CStr(std::to_string(i).c_str()), CStr("v"));
	TCMap<CStr, CStr> Copy(Map);
	EXPECT_TRUE(*Copy.f_FindOrInsert(CStr("299"), CStr()) == CStr("v"));
}

TEST(StringSetMapProcessPool, ThreadsShareThePoolsSafely)
{
	// Each thread owns its containers; only the process pools are shared.
	std::vector<std::thread> Threads;
	for (int t = 0; t < 4; ++t)
	{
		Threads.emplace_back([t] {
			for (int Round = 0; Round < 20; ++Round)
			{
				TCSet<CWStr> Set;
				TCMap<CStr, CStr> Map;
				for (int i = 0; i < 200; ++i)
				{
					std::string Key = std::to_string(t * 1000 + i);
					Set.f_Insert(CWStr(Key.c_str()));
					Map.f_FindOrInsert(CStr(Key.c_str()), CStr("v"));
				}
				EXPECT_NE(Set.f_Find(CWStr(std::to_string(t * 1000 + 199).c_str())), nullptr);
			}
		});
	}
	for (auto &Thread : Threads)
		Thread.join();
}

TEST(StringSetMapProcessPool, LargeClearsFromTwoThreadsLeaveThePoolWhole)
{
	// Each clear empties more pages than the pool keeps, so it gives pages back while the other thread takes
	// and frees nodes; what is refilled after must read back whole.
	std::vector<std::thread> Threads;
	for (int t = 0; t < 2; ++t)
	{
		Threads.emplace_back([t] {
			TCSet<CWStr> Set;
			for (int Round = 0; Round < 3; ++Round)
			{
				for (int i = 0; i < 60000; ++i)
					Set.f_Insert(CWStr(std::to_string((t * 10 + Round) * 100000 + i).c_str()));
				for (int i = 0; i < 60000; i += 997)
					ASSERT_NE(Set.f_Find(CWStr(std::to_string((t * 10 + Round) * 100000 + i).c_str())), nullptr);
				EXPECT_EQ(Set.f_Find(CWStr(std::to_string((t * 10 + Round) * 100000 + 60000).c_str())), nullptr);
				Set.f_Clear();
				EXPECT_EQ(Set.f_Find(CWStr(std::to_string((t * 10 + Round) * 100000).c_str())), nullptr);
			}
		});
	}
	for (auto &Thread : Threads)
		Thread.join();
}
