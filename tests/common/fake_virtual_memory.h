#pragma once
// A virtual-memory layer for heap tests: reservations come from one private arena at addresses the test
// can choose, every call is logged, commit state is tracked per page (and enforced with mprotect, so a
// touch of a page the heap did not commit faults), and any call can be made to fail.

#include "vyr/exception/exception.h"
#include "vyr/mem/heap_layout.h"
#include "vyr/mem/heap_virtual_memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <sys/mman.h>
#include <vector>

namespace NVyr::NMem::NTest
{
	class CFakeVirtualMemory final : public CHeapVirtualMemory
	{
	public:
		enum ECall
		{
			ECall_Reserve,
			ECall_Commit,
			ECall_Decommit,
			ECall_Release,
			ECall_Move,
			ECall_Resize,
			ECall_Zero
		};
		struct CCall
		{
			ECall m_Call;
			uint64_t m_Address;
			uint64_t m_Size;
			bool m_bCommitted = false; // reservations: committed at once (record pool pages)
		};

		static constexpr uint64_t mc_ArenaSize = uint64_t(16) << 30;
		static constexpr uint64_t mc_Page = mc_HeapPageSize;

		explicit CFakeVirtualMemory(bool _bProtect = true)
			: m_bProtect(_bProtect)
		{
			void *p = mmap(nullptr, mc_ArenaSize + mc_HeapGranularity, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
			if (p == MAP_FAILED)
				throw std::bad_alloc();
			m_pMapping = p;
			m_Arena = fg_RoundUp(reinterpret_cast<uint64_t>(p), mc_HeapGranularity);
			m_Committed.assign(mc_ArenaSize / mc_Page, false);
		}
		~CFakeVirtualMemory() { munmap(m_pMapping, mc_ArenaSize + mc_HeapGranularity); }

		// The next region reservation (one not committed at once) goes at this address when it is free.
		void f_PlaceNextAt(uint64_t _Address) { m_NextAt = _Address; }
		// Makes the n-th next call of that kind (1 = the next one) fail, and the _nMore calls after it.
		void f_FailAfter(ECall _Call, uint32_t _n, uint32_t _nMore = 0)
		{
			m_FailCountdown[_Call] = _n;
			m_FailMore[_Call] = _n ? _nMore : 0;
		}

		[[nodiscard]] uint64_t f_Arena() const { return m_Arena; }
		[[nodiscard]] uint64_t f_ArenaEnd() const { return m_Arena + mc_ArenaSize; }
		[[nodiscard]] size_t f_Reservations() const { return m_Reservations.size(); }
		[[nodiscard]] std::map<uint64_t, uint64_t> const &f_ReservationMap() const { return m_Reservations; }
		[[nodiscard]] bool f_IsCommitted(uint64_t _Address) const
		{
			return _Address >= m_Arena && _Address < f_ArenaEnd() && m_Committed[(_Address - m_Arena) / mc_Page];
		}
		[[nodiscard]] uint64_t f_CommittedPages() const
		{
			uint64_t n = 0;
			for (auto const &[Address, Size] : m_Reservations)
				for (uint64_t a = Address; a < Address + Size; a += mc_Page)
					n += f_IsCommitted(a);
			return n;
		}
		static bool fs_IsCommitted(void *_pThis, uint64_t _Address) { return static_cast<CFakeVirtualMemory *>(_pThis)->f_IsCommitted(_Address); }

		std::vector<CCall> m_Calls;
		// Called with the range a move or a shrink gave back, once it is gone: another thread's reservation may
		// take it right then.
		std::function<void(uint64_t _Address, uint64_t _Size)> m_fGivenBack;
		// A release may cover several reservations lying back to back (the system's does); off for the heaps'
		// tests, whose releases are one reservation each.
		bool m_bReleaseRuns = false;

		void *f_Reserve(uint64_t &_Size, uint64_t _Placement, bool _bCommit) noexcept override
		{
			if (fp_Refuse(ECall_Reserve))
				return nullptr;
			uint64_t Size = fg_RoundUp(_Size ? _Size : mc_HeapGranularity, mc_HeapGranularity);
			uint64_t Address = 0;
			if (m_NextAt && !_bCommit && fp_IsFree(m_NextAt, Size))
				Address = m_NextAt;
			else if (_Placement > 1 && fp_IsFree(_Placement, Size))
				Address = _Placement;
			else
				Address = fp_FindTopDown(Size);
			if (!_bCommit)
				m_NextAt = 0;
			if (!Address)
			{
				fg_HeapVirtualFailure() = {ENOMEM, "mmap"}; // no room in the arena
				return nullptr;
			}
			m_Reservations[Address] = Size;
			m_Calls.push_back({ECall_Reserve, Address, Size, _bCommit});
			if (_bCommit)
				fp_SetCommitted(Address, Size, true);
			_Size = Size;
			return reinterpret_cast<void *>(Address);
		}
		bool f_Commit(uint64_t _Address, uint64_t _Size) noexcept override
		{
			if (fp_Refuse(ECall_Commit))
				return false;
			fp_CheckInOneReservation(_Address, _Size, "commit");
			m_Calls.push_back({ECall_Commit, _Address, _Size});
			fp_SetCommitted(_Address, _Size, true);
			return true;
		}
		bool f_Decommit(uint64_t _Address, uint64_t _Size) noexcept override
		{
			if (fp_ShouldFail(ECall_Decommit))
				return false;
			fp_CheckInOneReservation(_Address, _Size, "decommit");
			m_Calls.push_back({ECall_Decommit, _Address, _Size});
			fp_SetCommitted(_Address, _Size, false);
			return true;
		}
		bool f_Release(uint64_t _Address, uint64_t _Size) noexcept override
		{
			if (fp_ShouldFail(ECall_Release))
				return false;
			auto It = m_Reservations.find(_Address);
			uint64_t const Size = fg_RoundUp(_Size, mc_HeapGranularity);
			if (m_bReleaseRuns && It != m_Reservations.end() && It->second < Size)
			{
				// Reservations back to back that the range covers exactly.
				auto End = It;
				uint64_t Covered = 0;
				while (End != m_Reservations.end() && End->first == _Address + Covered && Covered < Size)
					Covered += (End++)->second;
				EXPECT_EQ(Covered, Size) << "release of " << std::hex << _Address << " size " << _Size << " that is no run of reservations";
				if (Covered != Size)
					return false;
				m_Calls.push_back({ECall_Release, _Address, Size});
				fp_SetCommitted(_Address, Size, false);
				m_Reservations.erase(It, End);
				return true;
			}
			EXPECT_TRUE(It != m_Reservations.end() && It->second == Size)
				<< "release of " << std::hex << _Address << " size " << _Size << " that is no reservation";
			if (It == m_Reservations.end())
				return false;
			m_Calls.push_back({ECall_Release, _Address, It->second});
			fp_SetCommitted(_Address, It->second, false);
			m_Reservations.erase(It);
			return true;
		}

		// Off: residency is not known (every page counts). On: the pages of the fake's mapping that were written.
		bool m_bReportResidency = false;
		bool f_Residency(uint64_t _Address, uint64_t _Size, uint8_t *_opPages) noexcept override
		{
			return m_bReportResidency && mincore(reinterpret_cast<void *>(_Address), _Size, _opPages) == 0;
		}

		// Committed pages only, which stay so and read zero.
		bool f_Zero(uint64_t _Address, uint64_t _Size) noexcept override
		{
			if (fp_ShouldFail(ECall_Zero))
				return false;
			for (uint64_t a = _Address; a < _Address + _Size; a += mc_Page)
				EXPECT_TRUE(f_IsCommitted(a)) << "zero of " << std::hex << a << ", not committed";
			m_Calls.push_back({ECall_Zero, _Address, _Size});
			madvise(reinterpret_cast<void *>(_Address), _Size, MADV_DONTNEED);
			return true;
		}

		// Committed pages keep their content and state at the new place, the rest of the target its own; the old
		// reservation goes. A refused move leaves the content in place and takes the target away, as a real one
		// may.
		bool f_Move(uint64_t _From, uint64_t _FromSize, uint64_t _To, uint64_t _ToSize) noexcept override
		{
			auto From = m_Reservations.find(_From), To = m_Reservations.find(_To);
			EXPECT_TRUE(From != m_Reservations.end() && From->second == _FromSize) << "move of " << std::hex << _From << " that is no reservation";
			EXPECT_TRUE(To != m_Reservations.end() && To->second == _ToSize && _ToSize >= _FromSize) << "move to " << std::hex << _To;
			if (From == m_Reservations.end() || To == m_Reservations.end())
				return false;
			if (fp_Refuse(ECall_Move))
			{
				fp_SetCommitted(_To, _ToSize, false);
				m_Reservations.erase(To);
				fg_HeapVirtualFailure() = {ENOMEM, "mremap"};
				return false;
			}
			for (uint64_t Offset = 0; Offset < _FromSize; Offset += mc_Page)
			{
				bool const bCommitted = f_IsCommitted(_From + Offset);
				fp_SetCommitted(_To + Offset, mc_Page, bCommitted);
				if (bCommitted)
					std::memcpy(reinterpret_cast<void *>(_To + Offset), reinterpret_cast<void const *>(_From + Offset), mc_Page);
			}
			m_Calls.push_back({ECall_Move, _To, _ToSize});
			fp_SetCommitted(_From, _FromSize, false);
			m_Reservations.erase(From);
			if (m_fGivenBack)
				m_fGivenBack(_From, _FromSize);
			return true;
		}

		// Grows a reservation into free arena space right after it (uncommitted), or releases its tail.
		bool f_Resize(uint64_t _Address, uint64_t _Size, uint64_t _NewSize) noexcept override
		{
			auto It = m_Reservations.find(_Address);
			EXPECT_TRUE(It != m_Reservations.end() && It->second == _Size) << "resize of " << std::hex << _Address << " that is no reservation";
			EXPECT_EQ(_NewSize % mc_HeapGranularity, 0u);
			if (It == m_Reservations.end() || fp_ShouldFail(ECall_Resize) || (_NewSize > _Size && !fp_IsFree(_Address + _Size, _NewSize - _Size)))
				return false;
			if (_NewSize < _Size)
				fp_SetCommitted(_Address + _NewSize, _Size - _NewSize, false);
			It->second = _NewSize;
			m_Calls.push_back({ECall_Resize, _Address, _NewSize});
			if (_NewSize < _Size && m_fGivenBack)
				m_fGivenBack(_Address + _NewSize, _Size - _NewSize);
			return true;
		}

		// Sizes of the reservations made for regions (not for record pages), in order.
		[[nodiscard]] std::vector<uint64_t> f_RegionReservations() const
		{
			std::vector<uint64_t> Sizes;
			for (auto const &Call : m_Calls)
				if (Call.m_Call == ECall_Reserve && !Call.m_bCommitted)
					Sizes.push_back(Call.m_Size);
			return Sizes;
		}
		[[nodiscard]] size_t f_Count(ECall _Call) const
		{
			size_t n = 0;
			for (auto const &Call : m_Calls)
				n += Call.m_Call == _Call;
			return n;
		}

	private:
		bool fp_ShouldFail(ECall _Call) noexcept
		{
			if (!m_FailCountdown[_Call] || --m_FailCountdown[_Call])
				return false;
			if (m_FailMore[_Call])
			{
				--m_FailMore[_Call];
				m_FailCountdown[_Call] = 1;
			}
			return true;
		}
		// A failing reserve or commit is recorded as the system's layer records it.
		bool fp_Refuse(ECall _Call) noexcept
		{
			if (!fp_ShouldFail(_Call))
				return false;
			fg_HeapVirtualFailure() = {ENOMEM, _Call == ECall_Reserve ? "mmap" : _Call == ECall_Move ? "mremap"
																									 : "madvise"};
			return true;
		}
		bool fp_IsFree(uint64_t _Address, uint64_t _Size) const
		{
			if (_Address < m_Arena || _Address + _Size > f_ArenaEnd() || _Address % mc_HeapGranularity)
				return false;
			auto It = m_Reservations.upper_bound(_Address);
			if (It != m_Reservations.end() && It->first < _Address + _Size)
				return false;
			if (It != m_Reservations.begin())
			{
				--It;
				if (It->first + It->second > _Address)
					return false;
			}
			return true;
		}
		uint64_t fp_FindTopDown(uint64_t _Size) const
		{
			uint64_t Top = f_ArenaEnd();
			for (auto It = m_Reservations.rbegin(); It != m_Reservations.rend(); ++It)
			{
				uint64_t GapStart = It->first + It->second;
				if (Top - GapStart >= _Size)
					return Top - _Size;
				Top = It->first;
			}
			return Top - m_Arena >= _Size ? Top - _Size : 0;
		}
		void fp_CheckInOneReservation(uint64_t _Address, uint64_t _Size, char const *_pWhat)
		{
			EXPECT_EQ(_Address % mc_Page, 0u) << _pWhat;
			EXPECT_EQ(_Size % mc_Page, 0u) << _pWhat;
			auto It = m_Reservations.upper_bound(_Address);
			bool bInside = It != m_Reservations.begin() && (--It, It->first + It->second >= _Address + _Size);
			EXPECT_TRUE(bInside) << _pWhat << " of " << std::hex << _Address << "+" << _Size << " crosses a reservation";
		}
		void fp_SetCommitted(uint64_t _Address, uint64_t _Size, bool _bCommitted)
		{
			for (uint64_t a = _Address; a < _Address + _Size; a += mc_Page)
				m_Committed[(a - m_Arena) / mc_Page] = _bCommitted;
			if (m_bProtect)
			{
				if (!_bCommitted)
					madvise(reinterpret_cast<void *>(_Address), _Size, MADV_DONTNEED);
				mprotect(reinterpret_cast<void *>(_Address), _Size, _bCommitted ? PROT_READ | PROT_WRITE : PROT_NONE);
			}
			else if (_bCommitted)
				mprotect(reinterpret_cast<void *>(_Address), _Size, PROT_READ | PROT_WRITE);
		}

		void *m_pMapping = nullptr;
		uint64_t m_Arena = 0;
		bool m_bProtect;
		uint64_t m_NextAt = 0;
		uint32_t m_FailCountdown[7] = {};
		uint32_t m_FailMore[7] = {};
		std::map<uint64_t, uint64_t> m_Reservations;
		std::vector<bool> m_Committed;
	};
}
