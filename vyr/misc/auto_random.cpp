/*
 * Gives each thread its own random generator, seeded from cycle counts and built on first use.
 * fg_GetAutoRandomStorage reaches a thread-local owner, which has the factory create the generator
 * and destroys it at thread exit, so callers need no lock.
 */
#include "vyr/misc/auto_random.h"

#include "vyr/exception/exception.h"
#include "vyr/mem/allocator.h"
#include "vyr/sys/cycle_count.h"

#include <new>

namespace NVyr::NMisc
{
	CAutoRandom::CAutoRandom(uint32_t _X, uint32_t _Y, uint32_t _Z) noexcept
		: m_X(_X ? _X : mc_DefaultX), m_Y(_Y ? _Y : mc_DefaultY), m_Z(_Z ? _Z : mc_DefaultZ)
	{
		f_Next();
		f_Next();
		f_Next();
	}

	void *CAutoRandomFactory::f_Create(int32_t _Kind) noexcept
	{
		if (_Kind != 0)
			return nullptr;
		void *pBlock;
		try
		{
			size_t Size = mc_BlockSize;
			pBlock = NMem::CAllocator_NonTrackedHeap::fs_Alloc(Size);
		}
		catch (NException::CExceptionMemory const &)
		{
			// Nothing may leave a noexcept function, so the failure becomes null and f_Get raises
			// it again.
			return nullptr;
		}
		// Separate statements fix the order of the three reads; as call arguments their order
		// would be unspecified.
		uint64_t First = NSys::fg_GetCycleCount();
		uint64_t Second = NSys::fg_GetCycleCount();
		uint64_t Third = NSys::fg_GetCycleCount();
		return new (pBlock) CAutoRandom(CAutoRandom::fs_FromCycleCounts(First, Second, Third));
	}

	void CAutoRandomFactory::f_Destroy(void *_pValue) noexcept
	{
		if (!_pValue)
			return;
		static_cast<CAutoRandom *>(_pValue)->~CAutoRandom();
		NMem::CAllocator_NonTrackedHeap::fs_Free(_pValue);
	}

	void *CAutoRandomFactory::f_Copy(void const *) noexcept
	{
		return nullptr;
	}

	namespace
	{
		// Owns the calling thread's generator and gives it back to the factory at thread exit.
		class CThreadRandom
		{
		public:
			~CThreadRandom() { m_Factory.f_Destroy(m_pRandom); }

			CAutoRandom &f_Get()
			{
				// A failed creation leaves the pointer null, so the next call tries again.
				if (!m_pRandom)
				{
					m_pRandom = static_cast<CAutoRandom *>(m_Factory.f_Create(0));
					if (!m_pRandom)
						VYR_THROW(NException::CExceptionMemory, "Out of memory creating the thread's random generator");
				}
				return *m_pRandom;
			}

		private:
			CAutoRandomFactory m_Factory;
			CAutoRandom *m_pRandom = nullptr;
		};

		thread_local CThreadRandom gt_Random;
	}

	CAutoRandom &fg_GetAutoRandomStorage()
	{
		return gt_Random.f_Get();
	}
}
