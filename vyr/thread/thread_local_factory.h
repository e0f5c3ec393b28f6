#pragma once
// The registration object of a per-thread variable: it names the variable's storage slot and makes,
// copies and destroys the values. Factories whose name lists are equal share one slot; the first
// factory registered in a slot serves it.

#include "vyr/container/linked_list.h"

#include <cstdint>

namespace NVyr
{
	class CThreadStorageContext;
}

namespace NVyr::NThread
{
	class CThreadLocalFactory
	{
	public:
		enum ECreateKind : uint32_t
		{
			ECreateKind_OnDemand = 0, // the owning thread asks for its value now
			ECreateKind_Eager = 1, // a thread that exists at registration, or that attaches
		};

		CThreadLocalFactory(uint32_t _nNames, char const *const *_pNames, bool _bFast) noexcept
			: m_nNames(_nNames)
			, m_pNames(_pNames)
			, m_bFast(_bFast)
		{
		}
		virtual ~CThreadLocalFactory() = default;
		CThreadLocalFactory(CThreadLocalFactory const &) = delete;
		CThreadLocalFactory &operator=(CThreadLocalFactory const &) = delete;

		virtual void f_Destroy(void *_pValue) noexcept = 0;
		// A new value, or null to decline.
		virtual void *f_Create(ECreateKind _Kind) = 0;
		// The value a new thread inherits from its creator's, or null.
		virtual void *f_Copy(void *_pValue) = 0;

		[[nodiscard]] bool f_IsFast() const noexcept { return m_bFast; }

		// Order of the slot keys: the number of names, then the names as unsigned bytes.
		[[nodiscard]] static int fs_CompareKeys(CThreadLocalFactory const &_Left, CThreadLocalFactory const &_Right) noexcept
		{
			if (_Left.m_nNames != _Right.m_nNames)
				return _Left.m_nNames < _Right.m_nNames ? -1 : 1;
			for (uint32_t iName = 0; iName < _Left.m_nNames; ++iName)
			{
				auto const *pLeft = reinterpret_cast<unsigned char const *>(_Left.m_pNames[iName]);
				auto const *pRight = reinterpret_cast<unsigned char const *>(_Right.m_pNames[iName]);
				for (;; ++pLeft, ++pRight)
				{
					if (*pLeft != *pRight)
						return *pLeft < *pRight ? -1 : 1;
					if (!*pLeft)
						break;
				}
			}
			return 0;
		}

	private:
		friend class NVyr::CThreadStorageContext;

		NContainer::CIntrusiveLink m_SlotLink; // in its slot's list of factories
		uint32_t m_nNames;
		char const *const *m_pNames;
		bool m_bFast;
	};
}
