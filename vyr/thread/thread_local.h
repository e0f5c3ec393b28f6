#pragma once
// A per-thread variable: each thread sees its own value, made on first use (or eagerly, or copied from the
// thread that created it, as the options ask) and destroyed when the thread ends or the variable goes.
// The owning thread reads its value with two loads and no lock.

#include "platform/thread_storage.h"
#include "vyr/exception/exception.h"
#include "vyr/mem/allocator.h"
#include "vyr/process_wide/thread_storage_context.h"
#include "vyr/thread/thread_local_factory.h"

#include <new>
#include <type_traits>

namespace NVyr::NThread
{
	enum EThreadLocalOption : uint32_t
	{
		EThreadLocalOption_None = 0,
		EThreadLocalOption_Eager = 1, // every thread gets a value at registration and when it attaches
		EThreadLocalOption_Copy = 2, // a new thread starts with a copy of its creator's value
		EThreadLocalOption_Fast = 4, // use one of the 64 fast slots
	};

	template <typename t_CType, typename t_CAllocator = NMem::CAllocator_NonTrackedHeap>
	class TCThreadLocal
	{
	public:
		// _pNames: the slot's key; variables with equal name lists share values. The names must outlive
		// the variable.
		TCThreadLocal(uint32_t _nNames, char const *const *_pNames, uint32_t _Options = EThreadLocalOption_None,
			CThreadStorageContext &_Context = fg_GetThreadStorageContext());
		~TCThreadLocal();
		TCThreadLocal(TCThreadLocal const &) = delete;
		TCThreadLocal &operator=(TCThreadLocal const &) = delete;

		// The calling thread's value, made when missing.
		[[nodiscard]] t_CType *f_Get()
		{
			if (void *pValue = NPlatform::fg_ThreadStorage_GetLocal(m_Index))
				return static_cast<t_CType *>(pValue);
			return fp_GetOrCreate();
		}
		t_CType &operator*() { return *f_Get(); }
		t_CType *operator->() { return f_Get(); }

	private:
		class CFactory final : public CThreadLocalFactory
		{
		public:
			CFactory(uint32_t _nNames, char const *const *_pNames, uint32_t _Options) noexcept
				: CThreadLocalFactory(_nNames, _pNames, (_Options & EThreadLocalOption_Fast) != 0)
				, m_Options(_Options)
			{
			}
			void f_Destroy(void *_pValue) noexcept override
			{
				static_cast<t_CType *>(_pValue)->~t_CType();
				t_CAllocator::fs_Free(_pValue);
			}
			void *f_Create(ECreateKind _Kind) override
			{
				if (_Kind == ECreateKind_Eager && !(m_Options & EThreadLocalOption_Eager))
					return nullptr;
				return fsp_New();
			}
			void *f_Copy(void *_pValue) override
			{
				if constexpr (std::is_copy_constructible_v<t_CType>)
				{
					if (m_Options & EThreadLocalOption_Copy)
						return fsp_New(*static_cast<t_CType const *>(_pValue));
				}
				return nullptr;
			}

		private:
			template <typename... t_CArgs>
			static void *fsp_New(t_CArgs &&..._Args)
			{
				size_t Size = sizeof(t_CType);
				void *pMemory = t_CAllocator::fs_Alloc(Size);
				try
				{
					return new (pMemory) t_CType(static_cast<t_CArgs &&>(_Args)...);
				}
				catch (...)
				{
					t_CAllocator::fs_Free(pMemory);
					throw;
				}
			}

			uint32_t m_Options;
		};

		t_CType *fp_GetOrCreate();

		uint32_t m_Index = NPlatform::mc_ThreadStorageInvalid;
		CThreadStorageContext::CSlot *m_pSlot = nullptr;
		CThreadStorageContext *m_pContext;
		CFactory m_Factory;
	};

	template <typename t_CType, typename t_CAllocator>
	TCThreadLocal<t_CType, t_CAllocator>::TCThreadLocal(uint32_t _nNames, char const *const *_pNames, uint32_t _Options,
		CThreadStorageContext &_Context)
		: m_pContext(&_Context)
		, m_Factory(_nNames, _pNames, _Options)
	{
		m_pSlot = m_pContext->f_Alloc(m_Factory, m_Index);
	}

	template <typename t_CType, typename t_CAllocator>
	TCThreadLocal<t_CType, t_CAllocator>::~TCThreadLocal()
	{
		if (m_pSlot)
		{
			try
			{
				m_pContext->f_Free(m_Factory, m_pSlot);
			}
			catch (...)
			{
			}
		}
		m_pSlot = nullptr;
	}

	template <typename t_CType, typename t_CAllocator>
	t_CType *TCThreadLocal<t_CType, t_CAllocator>::fp_GetOrCreate()
	{
		if (void *pValue = m_pContext->f_GetValue(m_pSlot))
		{
			// Another thread stored it: cache it where the fast path looks.
			if (!NPlatform::fg_ThreadStorage_SetLocal(m_Index, pValue))
				DVyrThrow(NException::CExceptionSystemImplementation, "Thread_FreeStorage: Failed to set Thread Storage Value");
			return static_cast<t_CType *>(pValue);
		}
		void *pValue = m_Factory.f_Create(CThreadLocalFactory::ECreateKind_OnDemand);
		if (pValue)
		{
			try
			{
				m_pContext->f_SetValue(m_pSlot, pValue);
			}
			catch (...)
			{
				m_Factory.f_Destroy(pValue);
				throw;
			}
		}
		return static_cast<t_CType *>(pValue);
	}
}
