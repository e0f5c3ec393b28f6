// The process's heap under random work: sizes from 1 byte to 1 GiB drawn log-uniformly, with extra weight
// on powers of two and their neighbours and on every limit the heap has (lookaside, runs, front cache, the
// cores, the region, the decommit budget and the pending list, the kept region); malloc, calloc, realloc,
// the aligned forms and new mixed; every block's pattern checked before it goes and after every realloc.
// One thread, then eight that free each other's blocks and fork meanwhile, then both again under an
// address-space limit that makes large requests fail. Each round runs in a child of its own under an
// alarm. Debug builds run the heap's validator after every step.

#include "tests/common/heap_test_support.h"
#include "tests/common/block_pattern.h"
#include "tests/common/child_process.h"
#include "tests/common/proc_status.h"
#include "vyr/exception/exception.h"
#include "vyr/process_wide/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace NVyr;
using namespace NVyr::NMem;
using namespace NVyr::NMem::NTest;
using namespace NVyrTest;

namespace
{
	constexpr uint64_t c_KiB = 1024;
	constexpr uint64_t c_MiB = c_KiB * 1024;
	constexpr uint64_t c_GiB = c_MiB * 1024;

#ifdef NDEBUG
	constexpr bool c_bValidateEveryStep = false;
	constexpr uint32_t c_Steps = 6000; // per thread
#else
	constexpr bool c_bValidateEveryStep = true;
	constexpr uint32_t c_Steps = 1500;
#endif
	constexpr auto c_RoundTime = std::chrono::seconds(20); // a round ends at its steps or at this, whichever first
	constexpr uint64_t c_LiveBytes = 1024 * c_MiB; // of all threads together

	// Request sizes around which the heap changes behaviour.
	uint64_t const mc_Limits[] = {
		0,
		1,
		16,
		30,
		78,
		80, // smallest block, lookaside blocks
		CHeapRuns::mc_MinBlock - 2, // first run size
		CHeapThread::mc_CacheMaxBlock - 2, // front cache lists
		CHeap_Default::mc_SmallMax, // small core
		2046,
		2048, // the small format's big free blocks
		CHeapRuns::mc_MaxBlock - 4, // last run and repeat-list size
		8192, // direct free slots
		CHeapThread::mc_DeferMaxBlock, // deferred frees
		CHeap_Default::mc_MediumMax,
		524288, // medium core, its big free blocks
		4 * c_MiB - 48,
		4 * c_MiB,
		8 * c_MiB + 64, // the region size and blocks with a region of their own
		CSystem::mc_DefaultHeapDecommitBudget * 8, // the budget's growth limit
		CHeapArenaBase::mc_MaxListed *mc_HeapGranularity, // the pending list's reach
		204 * c_MiB,
		208 * c_MiB,
		256 * c_MiB + 32,
	};

	enum EKind : uint8_t
	{
		EKind_Malloc,
		EKind_Calloc,
		EKind_Aligned,
		EKind_New,
		EKind_Count
	};

	struct CLive
	{
		uint8_t *m_p = nullptr;
		uint64_t m_Size = 0;
		uint32_t m_Seed = 0;
		EKind m_Kind = EKind_Malloc;
		uint32_t m_Alignment = 16;
	};

	// A block's first and last 256 bytes and a word at every 64 KiB.
	constexpr NVyrTest::CBlockPattern c_Pattern(256, 256);

	// Failures a round reports through its exit code.
	enum EFailure
	{
		EFailure_None,
		EFailure_NullWithoutLimit = 10,
		EFailure_WrongErrno,
		EFailure_Corrupted,
		EFailure_Misaligned,
		EFailure_TooSmall,
		EFailure_NotZeroed,
		EFailure_Invalid,
		EFailure_WrongException,
		EFailure_ForkChild,
	};

	class CTorture
	{
	public:
		CTorture(uint32_t _nThreads, bool _bLimited)
			: m_nThreads(_nThreads)
			, m_bLimited(_bLimited)
		{
		}

		int f_Run()
		{
			m_Start = std::chrono::steady_clock::now();
			std::vector<std::thread> Threads;
			for (uint32_t t = 1; t < m_nThreads; ++t)
				Threads.emplace_back([this, t] { fp_Worker(t); });
			if (m_nThreads > 1)
				Threads.emplace_back([this] { fp_ForkWhenHalfDone(); });
			fp_Worker(0);
			for (auto &Thread : Threads)
				Thread.join();
			for (auto &Slot : m_Exchange)
			{
				if (CLive *pLive = Slot.exchange(nullptr))
					fp_Release(pLive);
			}
			if (!fg_HeapValid(CSystem::fs_Get().m_DefaultHeap))
				fp_Fail(EFailure_Invalid);
			return m_Failure.load();
		}

	private:
		void fp_Fail(int _Failure)
		{
			int Expected = 0;
			m_Failure.compare_exchange_strong(Expected, _Failure);
		}

		uint64_t fp_Size(std::mt19937_64 &_Random) const
		{
			uint32_t const Pick = uint32_t(_Random() % 100);
			uint64_t Size;
			if (Pick < 25)
				Size = mc_Limits[_Random() % std::size(mc_Limits)] + _Random() % 3 - 1;
			else if (Pick < 40)
				Size = (uint64_t(1) << (_Random() % 31)) + _Random() % 3 - 1;
			else
			{
				uint32_t const Bits = uint32_t(_Random() % 30);
				Size = (uint64_t(1) << Bits) + _Random() % (uint64_t(1) << Bits);
			}
			return Size > c_GiB ? c_GiB : Size == ~uint64_t(0) ? 0
															   : Size;
		}

		// A null result: allowed under the limit (with ENOMEM), a failure without it.
		void fp_Refused(int _Errno)
		{
			if (!m_bLimited)
				fp_Fail(EFailure_NullWithoutLimit);
			else if (_Errno != ENOMEM)
				fp_Fail(EFailure_WrongErrno);
		}

		CLive *fp_Allocate(std::mt19937_64 &_Random)
		{
			CLive Live;
			Live.m_Size = fp_Size(_Random);
			Live.m_Kind = EKind(_Random() % EKind_Count);
			Live.m_Seed = uint32_t(_Random());
			errno = 0;
			switch (Live.m_Kind)
			{
			case EKind_Malloc:
				Live.m_p = static_cast<uint8_t *>(m_fMalloc(Live.m_Size));
				break;
			case EKind_Calloc:
				Live.m_p = static_cast<uint8_t *>(m_fCalloc(1, Live.m_Size));
				if (Live.m_p)
				{
					bool bZero = true;
					c_Pattern.f_ForEach(Live.m_Size, [&](uint64_t _i) { bZero = bZero && !Live.m_p[_i]; });
					if (!bZero)
						fp_Fail(EFailure_NotZeroed);
				}
				break;
			case EKind_Aligned:
			{
				Live.m_Alignment = uint32_t(32) << (_Random() % 17); // 32 B to 2 MiB
				void *p = nullptr;
				switch (_Random() % 3)
				{
				case 0:
					p = aligned_alloc(Live.m_Alignment, Live.m_Size);
					break;
				case 1:
					errno = posix_memalign(&p, Live.m_Alignment, Live.m_Size);
					if (errno)
						p = nullptr;
					break;
				default:
					p = memalign(Live.m_Alignment, Live.m_Size);
					break;
				}
				Live.m_p = static_cast<uint8_t *>(p);
				break;
			}
			case EKind_New:
				try
				{
					Live.m_p = static_cast<uint8_t *>(::operator new[](Live.m_Size));
				}
				catch (NException::CExceptionMemory const &)
				{
					errno = ENOMEM;
				}
				catch (std::bad_alloc const &)
				{
					errno = ENOMEM;
				}
				catch (...)
				{
					fp_Fail(EFailure_WrongException);
				}
				break;
			default:
				break;
			}
			if (!Live.m_p)
			{
				fp_Refused(errno);
				return nullptr;
			}
			if (reinterpret_cast<uintptr_t>(Live.m_p) % Live.m_Alignment)
				fp_Fail(EFailure_Misaligned);
			if (malloc_usable_size(Live.m_p) < Live.m_Size)
				fp_Fail(EFailure_TooSmall);
			c_Pattern.f_Fill(Live.m_p, Live.m_Size, Live.m_Seed);
			// The record itself may be refused under the limit too: the block then goes back at once.
			CLive *pLive = new (std::nothrow) CLive(Live);
			if (!pLive)
			{
				fp_Refused(ENOMEM);
				if (Live.m_Kind == EKind_New)
					::operator delete[](Live.m_p);
				else
					free(Live.m_p);
			}
			return pLive;
		}

		void fp_Release(CLive *_pLive)
		{
			if (!c_Pattern.f_Holds(_pLive->m_p, _pLive->m_Size, _pLive->m_Seed, _pLive->m_Size))
				fp_Fail(EFailure_Corrupted);
			if (_pLive->m_Kind == EKind_New)
				::operator delete[](_pLive->m_p);
			else
				free(_pLive->m_p);
			delete _pLive;
		}

		void fp_Realloc(CLive &_Live, std::mt19937_64 &_Random)
		{
			// Grown or shrunk by a factor, or to another size altogether.
			uint64_t NewSize;
			switch (_Random() % 4)
			{
			case 0:
				NewSize = _Live.m_Size * 2 + _Random() % 64;
				break;
			case 1:
				NewSize = _Live.m_Size / 2;
				break;
			case 2:
				NewSize = _Live.m_Size + 256;
				break;
			default:
				NewSize = fp_Size(_Random);
				break;
			}
			if (NewSize > c_GiB)
				NewSize = c_GiB;
			errno = 0;
			auto *p = static_cast<uint8_t *>(m_fRealloc(_Live.m_p, NewSize));
			if (!p)
			{
				if (NewSize == 0)
				{
					_Live.m_p = nullptr; // freed, as glibc's realloc(p, 0) does
					return;
				}
				fp_Refused(errno);
				if (!c_Pattern.f_Holds(_Live.m_p, _Live.m_Size, _Live.m_Seed, _Live.m_Size))
					fp_Fail(EFailure_Corrupted);
				return;
			}
			if (reinterpret_cast<uintptr_t>(p) % 16 || malloc_usable_size(p) < NewSize)
				fp_Fail(EFailure_TooSmall);
			if (!c_Pattern.f_Holds(p, _Live.m_Size, _Live.m_Seed, NewSize < _Live.m_Size ? NewSize : _Live.m_Size))
				fp_Fail(EFailure_Corrupted);
			_Live.m_p = p;
			_Live.m_Size = NewSize;
			_Live.m_Seed = uint32_t(_Random());
			_Live.m_Alignment = 16;
			c_Pattern.f_Fill(_Live.m_p, _Live.m_Size, _Live.m_Seed);
		}

		void fp_Worker(uint32_t _Thread)
		{
			std::mt19937_64 Random(_Thread * 1000003 + (m_bLimited ? 17 : 0) + m_nThreads);
			std::vector<CLive *> Own;
			Own.reserve(256); // never grown under the limit
			// Every thread's record first: a thread that starts late would find the address space taken.
			m_nReady.fetch_add(1);
			while (m_nReady.load() < m_nThreads)
				std::this_thread::yield();
			uint64_t OwnBytes = 0;
			auto fDrop = [&](size_t _i) {
				OwnBytes -= Own[_i]->m_Size;
				fp_Release(Own[_i]);
				Own[_i] = Own.back();
				Own.pop_back();
			};
			for (uint32_t Step = 0; Step < c_Steps && !m_Failure.load(std::memory_order_relaxed); ++Step)
			{
				if (std::chrono::steady_clock::now() - m_Start > m_RoundTime)
					break;
				uint32_t const Op = uint32_t(Random() % 100);
				if (Op < 40 || Own.empty())
				{
					while (!Own.empty() && (Own.size() >= 200 || OwnBytes > c_LiveBytes / m_nThreads))
						fDrop(Random() % Own.size());
					if (CLive *pLive = fp_Allocate(Random))
					{
						Own.push_back(pLive);
						OwnBytes += pLive->m_Size;
					}
				}
				else if (Op < 70)
					fDrop(Random() % Own.size());
				else if (Op < 88)
				{
					size_t const i = Random() % Own.size();
					if (Own[i]->m_Kind == EKind_New)
						continue;
					OwnBytes -= Own[i]->m_Size;
					fp_Realloc(*Own[i], Random);
					if (!Own[i]->m_p)
					{
						delete Own[i];
						Own[i] = Own.back();
						Own.pop_back();
					}
					else
						OwnBytes += Own[i]->m_Size;
				}
				else
				{
					// Another thread frees it, or took it from a thread that went on.
					size_t const i = Random() % Own.size();
					CLive *pMine = Own[i];
					OwnBytes -= pMine->m_Size;
					Own[i] = Own.back();
					Own.pop_back();
					if (CLive *pOther = m_Exchange[Random() % std::size(m_Exchange)].exchange(pMine))
						fp_Release(pOther);
				}
				m_Steps.fetch_add(1, std::memory_order_relaxed);
				if (c_bValidateEveryStep && !fg_HeapValid(CSystem::fs_Get().m_DefaultHeap))
					fp_Fail(EFailure_Invalid);
			}
			while (!Own.empty())
				fDrop(Own.size() - 1);
		}

		// Forks once the threads are half way: the child works on the heap it inherited, with one thread.
		void fp_ForkWhenHalfDone()
		{
			uint64_t const Half = uint64_t(c_Steps) * m_nThreads / 2;
			while (m_Steps.load() < Half && !m_Failure.load() && std::chrono::steady_clock::now() - m_Start < m_RoundTime / 2)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			CChildResult Result = fg_RunInChild(120, [this] {
				m_nThreads = 1;
				m_Start = std::chrono::steady_clock::now();
				m_RoundTime = c_RoundTime / 4;
				m_Failure = 0;
				for (auto &Slot : m_Exchange)
					Slot.store(nullptr); // their owners' threads are gone: left as they are
				fp_Worker(99);
				return m_Failure.load() || !fg_HeapValid(CSystem::fs_Get().m_DefaultHeap) ? 1 : 0;
			});
			if (!Result.f_Passed())
			{
				std::fprintf(stderr, "forked child: %s\n", Result.f_Text().c_str());
				fp_Fail(EFailure_ForkChild);
			}
		}

		uint32_t m_nThreads;
		bool const m_bLimited;
		std::chrono::steady_clock::time_point m_Start;
		std::chrono::steady_clock::duration m_RoundTime = c_RoundTime;
		std::atomic<int> m_Failure{0};
		std::atomic<uint64_t> m_Steps{0};
		std::atomic<uint32_t> m_nReady{0}; // workers that made their records
		std::atomic<CLive *> m_Exchange[64] = {};
		// Through pointers: the compiler may not assume success or that errno stays.
		void *(*volatile m_fMalloc)(size_t) = malloc;
		void *(*volatile m_fCalloc)(size_t, size_t) = calloc;
		void *(*volatile m_fRealloc)(void *, size_t) = realloc;
	};

	TEST(CHeapTorture, RandomWorkOnOneAndEightThreadsWithForkAndUnderAnAddressSpaceLimit)
	{
		struct CRound
		{
			char const *m_pName;
			uint32_t m_nThreads;
			bool m_bLimited;
		};
		CRound const Rounds[] = {
			{"one thread", 1, false},
			{"eight threads", 8, false},
			{"one thread, limited", 1, true},
			{"eight threads, limited", 8, true},
		};
		for (CRound const &Round : Rounds)
		{
			CChildResult Result = fg_RunInChild(240, [&] {
				if (Round.m_bLimited)
				{
					// Room for the small blocks, but most of the large ones fail.
					rlimit Limit;
					Limit.rlim_cur = Limit.rlim_max = fg_AddressSpace() + 1536 * c_MiB;
					if (setrlimit(RLIMIT_AS, &Limit) != 0)
						return 2;
				}
				return CTorture(Round.m_nThreads, Round.m_bLimited).f_Run();
			});
			EXPECT_TRUE(Result.f_Passed()) << Round.m_pName << ": " << Result.f_Text();
		}
	}
}
