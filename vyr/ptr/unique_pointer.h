#pragma once
// Owning pointer: holds one object allocated from t_CAllocator's heap, destroys it through its (virtual)
// destructor and returns the memory to that same heap. Create objects with fg_MakeUnique.

#include "vyr/mem/allocator.h"

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace NVyr::NPtr
{
	template <typename t_CObject, typename t_CAllocator = NMem::CAllocator_Heap>
	class TCUniquePointer
	{
	public:
		using CObject = t_CObject;
		using CAllocator = t_CAllocator;

		TCUniquePointer() noexcept = default;
		// Takes ownership of an object whose memory came from t_CAllocator.
		explicit TCUniquePointer(t_CObject *_pObject) noexcept
			: m_pObject(_pObject)
		{
		}
		TCUniquePointer(TCUniquePointer &&_Other) noexcept
			: m_pObject(std::exchange(_Other.m_pObject, nullptr))
		{
		}
		// From an owning pointer to a derived class on the same heap; the virtual destructor finds the whole object.
		// The same class is the move constructor's, and is never measured: the class may be incomplete yet.
		template <typename t_CDerived>
		requires(!std::is_same_v<t_CDerived, t_CObject>) && (std::is_convertible_v<t_CDerived *, t_CObject *>)&&(std::has_virtual_destructor_v<t_CObject>)TCUniquePointer(TCUniquePointer<t_CDerived, t_CAllocator> &&_Other) noexcept
			: m_pObject(_Other.f_Detach())
		{
		}
		TCUniquePointer &operator=(TCUniquePointer &&_Other) noexcept
		{
			if (this != &_Other)
			{
				f_Clear();
				m_pObject = std::exchange(_Other.m_pObject, nullptr);
			}
			return *this;
		}
		TCUniquePointer(TCUniquePointer const &) = delete;
		TCUniquePointer &operator=(TCUniquePointer const &) = delete;
		~TCUniquePointer() { f_Clear(); }

		// Destroys the object and frees its memory to t_CAllocator; nothing when empty.
		void f_Clear() noexcept;
		// Gives up ownership without destroying.
		[[nodiscard]] t_CObject *f_Detach() noexcept { return std::exchange(m_pObject, nullptr); }

		[[nodiscard]] t_CObject *f_Get() const noexcept { return m_pObject; }
		[[nodiscard]] bool f_IsEmpty() const noexcept { return m_pObject == nullptr; }
		t_CObject *operator->() const noexcept { return m_pObject; }
		t_CObject &operator*() const noexcept { return *m_pObject; }

	private:
		t_CObject *m_pObject = nullptr;
	};

	// Allocates from t_CAllocator and constructs; the memory goes back if the constructor raises.
	template <typename t_CObject, typename t_CAllocator = NMem::CAllocator_Heap, typename... t_CArgs>
	[[nodiscard]] TCUniquePointer<t_CObject, t_CAllocator> fg_MakeUnique(t_CArgs &&..._Args)
	{
		static_assert(alignof(t_CObject) <= 16, "the heaps align blocks to 16 bytes");
		size_t Size = sizeof(t_CObject);
		void *pBlock = t_CAllocator::fs_Alloc(Size);
		try
		{
			return TCUniquePointer<t_CObject, t_CAllocator>(::new (pBlock) t_CObject(std::forward<t_CArgs>(_Args)...));
		}
		catch (...)
		{
			t_CAllocator::fs_Free(pBlock);
			throw;
		}
	}

	template <typename t_CObject, typename t_CAllocator>
	void TCUniquePointer<t_CObject, t_CAllocator>::f_Clear() noexcept
	{
		t_CObject *pObject = std::exchange(m_pObject, nullptr);
		if (!pObject)
			return;
		// Note: through a base-class pointer the block starts at the most derived object, not at pObject.
		void *pBlock;
		if constexpr (std::is_polymorphic_v<t_CObject>)
			pBlock = dynamic_cast<void *>(pObject);
		else
			pBlock = pObject;
		pObject->~t_CObject();
		t_CAllocator::fs_Free(pBlock);
	}
}
