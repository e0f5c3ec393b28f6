#pragma once
// Growable array held as one pointer to a block {capacity, length, elements}; a null pointer is the
// empty vector, so an empty vector costs one word and allocates nothing. Growth goes to a power of two
// of at least 16 elements and keeps a block whose capacity lies within [C, 2C]; exact sizing gives a
// block of exactly the requested length. Element access is bound-checked.

#include "vyr/mem/allocator.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace NVyr::NContainer
{
	// Raises CExceptionListBoundCheck for an index that is not below the length.
	struct CVectorBoundsCheck
	{
		static void fs_CheckBounds(size_t _Index, size_t _Length)
		{
			if (_Index >= _Length) [[unlikely]]
				fs_RaiseOutOfBounds();
		}
		[[noreturn]] static void fs_RaiseOutOfBounds();
	};

	// The bound check vectors use unless told otherwise.
	struct CVectorBoundsCheckDefault
	{
		static void fs_CheckBounds(size_t _Index, size_t _Length) { CVectorBoundsCheck::fs_CheckBounds(_Index, _Length); }
	};

	// Block header; the elements start 16 bytes into the block.
	struct CVectorData
	{
		uint64_t m_Capacity; // in elements
		uint64_t m_Length; // in elements, never above the capacity

		static constexpr size_t mc_HeaderSize = 16;

		// What a vector without a block reads as in a bound check: length 0. Defined out of line, so that its length
		// is not known here: the check then loads a length whatever the pointer, and the compiler takes that load
		// out of a read loop (a load only when the pointer is not null stays in the loop).
		static CVectorData const ms_Empty;

		// Largest capacity whose block size (below) is representable.
		[[nodiscard]] static constexpr size_t fs_MaxCapacity(size_t _ElementSize) noexcept { return (SIZE_MAX - 47) / _ElementSize; }

		// Header plus the elements rounded up to 32 bytes. The capacity must not exceed fs_MaxCapacity.
		[[nodiscard]] static constexpr size_t fs_BlockSize(size_t _Capacity, size_t _ElementSize) noexcept
		{
			return (_Capacity * _ElementSize + 47) & ~size_t(31);
		}
	};
	static_assert(sizeof(CVectorData) == CVectorData::mc_HeaderSize);
	static_assert(offsetof(CVectorData, m_Capacity) == 0 && offsetof(CVectorData, m_Length) == 8);

	// Grow-double policy: the capacity for a length n is the smallest power of two >= n, at least
	// t_MinCapacity. t_GrowShift is the growth step as a shift; doubling is the only step built.
	template <size_t t_MinCapacity, size_t t_GrowShift>
	struct TCVectorStaticData_GrowDouble
	{
		static_assert(std::has_single_bit(t_MinCapacity) && t_GrowShift == 1);

		static constexpr size_t mc_MinCapacity = t_MinCapacity;
		// Above this no power of two fits in size_t.
		static constexpr size_t mc_MaxLength = size_t(1) << 63;

		// _Length must be at most mc_MaxLength.
		[[nodiscard]] static constexpr size_t fs_Capacity(size_t _Length) noexcept
		{
			return _Length <= t_MinCapacity ? t_MinCapacity : std::bit_ceil(_Length);
		}

		// A block of capacity _Have is kept for the policy capacity _Want when _Want <= _Have <= 2 * _Want.
		[[nodiscard]] static constexpr bool fs_KeepBlock(size_t _Have, size_t _Want) noexcept
		{
			return _Want <= _Have && _Have - _Want <= _Want;
		}

		// Fast test for an append to a block of _Capacity holding _Length. Every operation that leaves free
		// room in a power-of-two block leaves it inside the window, and the window still holds as the length
		// grows, so for those blocks free room is the whole test. Other blocks (exact sizes) take the full rule.
		// Note: a copy that fails part-way can leave a block larger than the window; appends then keep it.
		[[nodiscard]] static constexpr bool fs_AppendKeepsBlock(size_t _Capacity, size_t _Length) noexcept
		{
			return _Length < _Capacity && (_Capacity & (_Capacity - 1)) == 0;
		}
	};

	namespace NPrivate
	{
		[[noreturn]] void fg_RaiseVectorOutOfMemory();
	}

	template <
		typename t_CElement,
		typename t_CAllocator = NMem::CAllocator_Heap,
		typename t_CBoundsCheck = CVectorBoundsCheckDefault,
		typename t_CData = CVectorData,
		typename t_CStaticData = TCVectorStaticData_GrowDouble<16, 1>>
	class TCVector
	{
	public:
		using CElement = t_CElement;

		TCVector() noexcept = default;
		TCVector(TCVector const &_Other);
		TCVector(TCVector &&_Other) noexcept
			: m_pBlock(std::exchange(_Other.m_pBlock, nullptr))
		{
		}
		TCVector &operator=(TCVector const &_Other);
		TCVector &operator=(TCVector &&_Other) noexcept;
		~TCVector() { fp_Free(); }

		[[nodiscard]] size_t f_GetLen() const noexcept { return fp_BlockOrEmpty()->m_Length; }
		[[nodiscard]] size_t f_GetCapacity() const noexcept { return m_pBlock ? m_pBlock->m_Capacity : 0; }
		[[nodiscard]] bool f_IsEmpty() const noexcept { return f_GetLen() == 0; }

		// Address of the first element; null for a vector without a block.
		[[nodiscard]] t_CElement *f_GetArray() noexcept { return m_pBlock ? fp_Elements() : nullptr; }
		[[nodiscard]] t_CElement const *f_GetArray() const noexcept { return m_pBlock ? fp_Elements() : nullptr; }

		[[nodiscard]] t_CElement &operator[](size_t _Index)
		{
			t_CBoundsCheck::fs_CheckBounds(_Index, fp_BlockOrEmpty()->m_Length);
			return fp_Elements()[_Index];
		}
		[[nodiscard]] t_CElement const &operator[](size_t _Index) const
		{
			t_CBoundsCheck::fs_CheckBounds(_Index, fp_BlockOrEmpty()->m_Length);
			return fp_Elements()[_Index];
		}
		[[nodiscard]] t_CElement &f_GetLast() { return (*this)[f_GetLen() - 1]; }
		[[nodiscard]] t_CElement const &f_GetLast() const { return (*this)[f_GetLen() - 1]; }

		// Makes the length _Length, keeping the first min(_Length, old length) elements. New elements are
		// default-initialised (plain values stay raw). Exact: a block of capacity _Length, unless the
		// length is unchanged. 0 frees the block.
		void f_SetLen(size_t _Length, bool _bExact = false);

		// Makes the capacity at least _Capacity (grow-double), keeping the content, then sets the
		// length to the capacity. Returns the capacity. Never shrinks.
		size_t f_Grow(size_t _Capacity);

		// Destroys every element and frees the block.
		void f_Clear() noexcept { fp_Free(); }

		// Appends one element; returns it.
		t_CElement &f_InsertLast(t_CElement const &_Element) { return fp_EmplaceLast(_Element); }
		t_CElement &f_InsertLast(t_CElement &&_Element) { return fp_EmplaceLast(std::move(_Element)); }
		// Appends copies of _Count elements; returns the address of the first new one. The source may
		// lie inside this vector.
		t_CElement *f_InsertLast(t_CElement const *_pElements, size_t _Count);

		// Inserts one element at the front, moving the others up by one; returns it.
		t_CElement &f_InsertFirst(t_CElement _Element);
		// Removes the first element and returns it; raises CExceptionListBoundCheck when empty.
		t_CElement f_TakeFirst();

		// Iteration over the elements (range-for).
		[[nodiscard]] t_CElement *begin() noexcept { return f_GetArray(); }
		[[nodiscard]] t_CElement *end() noexcept { return f_GetArray() + f_GetLen(); }
		[[nodiscard]] t_CElement const *begin() const noexcept { return f_GetArray(); }
		[[nodiscard]] t_CElement const *end() const noexcept { return f_GetArray() + f_GetLen(); }

	private:
		static_assert(alignof(t_CElement) <= t_CData::mc_HeaderSize, "elements start 16 bytes into the block");
		static constexpr bool mc_bTrivialRelocate = std::is_trivially_copyable_v<t_CElement>;
		static constexpr bool mc_bTrivialDestroy = std::is_trivially_destructible_v<t_CElement>;

		[[nodiscard]] t_CData const *fp_BlockOrEmpty() const noexcept { return m_pBlock ? m_pBlock : &t_CData::ms_Empty; }
		t_CElement *fp_Elements() const noexcept
		{
			return std::launder(reinterpret_cast<t_CElement *>(reinterpret_cast<unsigned char *>(m_pBlock) + t_CData::mc_HeaderSize));
		}

		template <typename... t_CArgs>
		t_CElement &fp_EmplaceLast(t_CArgs &&..._Args);
		template <typename... t_CArgs>
		[[gnu::noinline]] t_CElement &fp_EmplaceLastSlow(t_CArgs &&..._Args);
		[[gnu::noinline]] t_CElement &fp_EmplaceLastSlow(t_CElement _Element) requires(mc_bTrivialRelocate && sizeof(t_CElement) <= 16)
		{
			return fp_EmplaceLastSlow<t_CElement const &>(_Element);
		}

		static size_t fsp_PolicyCapacity(size_t _Length);
		static t_CData *fsp_Allocate(size_t _Capacity);
		template <typename t_FConstruct>
		void fp_Reallocate(size_t _Capacity, size_t _Keep, t_FConstruct &&_fConstruct, size_t _NewLength);
		void fp_Reallocate(size_t _Capacity, size_t _Keep);
		void fp_MakeRoom(size_t _Length);
		void fp_MakeNewRoom(size_t _Length);
		void fp_ConstructTo(size_t _Length);
		void fp_DestroyTo(size_t _Length) noexcept;
		void fp_Free() noexcept;

		static void fsp_Destroy(t_CElement *_pElements, size_t _Count) noexcept;
		static void fsp_Relocate(t_CElement *_pDestination, t_CElement *_pSource, size_t _Count);
		static void fsp_CopyConstruct(t_CElement *_pDestination, t_CElement const *_pSource, size_t _Count);

		t_CData *m_pBlock = nullptr;
	};

	// ----------------------------------------------------------------------------------------------------

	template <typename T, typename A, typename B, typename D, typename S>
	TCVector<T, A, B, D, S>::TCVector(TCVector const &_Other)
	{
		size_t Length = _Other.f_GetLen();
		if (!Length)
			return;
		fp_MakeNewRoom(Length);
		T *pDestination = fp_Elements();
		T const *pSource = _Other.fp_Elements();
		try
		{
			for (size_t i = 0; i < Length; ++i)
			{
				::new (static_cast<void *>(pDestination + i)) T(pSource[i]);
				m_pBlock->m_Length = i + 1;
			}
		}
		catch (...)
		{
			fp_Free();
			throw;
		}
	}

	template <typename T, typename A, typename B, typename D, typename S>
	auto TCVector<T, A, B, D, S>::operator=(TCVector const &_Other) -> TCVector &
	{
		if (this == &_Other)
			return *this;
		size_t Length = _Other.f_GetLen();
		if (!Length)
		{
			fp_Free();
			return *this;
		}
		fp_MakeNewRoom(Length);
		T *pDestination = fp_Elements();
		T const *pSource = _Other.fp_Elements();
		for (size_t i = 0; i < Length; ++i)
		{
			::new (static_cast<void *>(pDestination + i)) T(pSource[i]);
			m_pBlock->m_Length = i + 1;
		}
		return *this;
	}

	template <typename T, typename A, typename B, typename D, typename S>
	auto TCVector<T, A, B, D, S>::operator=(TCVector &&_Other) noexcept -> TCVector &
	{
		if (this != &_Other)
		{
			fp_Free();
			m_pBlock = std::exchange(_Other.m_pBlock, nullptr);
		}
		return *this;
	}

	template <typename T, typename A, typename B, typename D, typename S>
	template <typename... t_CArgs>
	inline T &TCVector<T, A, B, D, S>::fp_EmplaceLast(t_CArgs &&..._Args)
	{
		if (m_pBlock) [[likely]]
		{
			size_t Length = m_pBlock->m_Length;
			// Appending keeps the block only within the policy's window, exactly as a resize would.
			if (S::fs_AppendKeepsBlock(m_pBlock->m_Capacity, Length)) [[likely]]
			{
				T *pElement = ::new (static_cast<void *>(fp_Elements() + Length)) T(std::forward<t_CArgs>(_Args)...);
				m_pBlock->m_Length = Length + 1;
				return *pElement;
			}
		}
		// Small plain values go by value, so the caller's variable does not have to live in memory.
		if constexpr (sizeof...(t_CArgs) == 1 && mc_bTrivialRelocate && sizeof(T) <= 16)
			return fp_EmplaceLastSlow(T(std::forward<t_CArgs>(_Args)...));
		else
			return fp_EmplaceLastSlow(std::forward<t_CArgs>(_Args)...);
	}

	template <typename T, typename A, typename B, typename D, typename S>
	template <typename... t_CArgs>
	T &TCVector<T, A, B, D, S>::fp_EmplaceLastSlow(t_CArgs &&..._Args)
	{
		size_t Length = f_GetLen();
		size_t Capacity = fsp_PolicyCapacity(Length + 1);
		if (m_pBlock && S::fs_KeepBlock(m_pBlock->m_Capacity, Capacity))
		{
			T *pElement = ::new (static_cast<void *>(fp_Elements() + Length)) T(std::forward<t_CArgs>(_Args)...);
			m_pBlock->m_Length = Length + 1;
			return *pElement;
		}
		// The new element is built while the old block still lives, so an argument that refers
		// into this vector stays valid.
		fp_Reallocate(
			Capacity,
			Length,
			[&](T *_pElements) {
				::new (static_cast<void *>(_pElements + Length)) T(std::forward<t_CArgs>(_Args)...);
			},
			Length + 1);
		return fp_Elements()[Length];
	}

	template <typename T, typename A, typename B, typename D, typename S>
	T *TCVector<T, A, B, D, S>::f_InsertLast(T const *_pElements, size_t _Count)
	{
		size_t Length = f_GetLen();
		if (!_Count)
			return f_GetArray() + Length;
		if (_Count > SIZE_MAX - Length)
			NPrivate::fg_RaiseVectorOutOfMemory();
		size_t NewLength = Length + _Count;
		auto fCopy = [&](T *_pDestination) { fsp_CopyConstruct(_pDestination, _pElements, _Count); };
		size_t Capacity = fsp_PolicyCapacity(NewLength);
		if (m_pBlock && S::fs_KeepBlock(m_pBlock->m_Capacity, Capacity))
		{
			fCopy(fp_Elements() + Length);
			m_pBlock->m_Length = NewLength;
		}
		else
			fp_Reallocate(
				Capacity, Length, [&](T *_pNew) { fCopy(_pNew + Length); }, NewLength);
		return fp_Elements() + Length;
	}

	template <typename T, typename A, typename B, typename D, typename S>
	T &TCVector<T, A, B, D, S>::f_InsertFirst(T _Element)
	{
		size_t Length = f_GetLen();
		fp_MakeRoom(Length + 1);
		T *pElements = fp_Elements();
		if constexpr (mc_bTrivialRelocate)
		{
			std::memmove(static_cast<void *>(pElements + 1), pElements, Length * sizeof(T));
			::new (static_cast<void *>(pElements)) T(std::move(_Element));
		}
		else if (Length == 0)
			::new (static_cast<void *>(pElements)) T(std::move(_Element));
		else
		{
			::new (static_cast<void *>(pElements + Length)) T(std::move(pElements[Length - 1]));
			m_pBlock->m_Length = Length + 1;
			for (size_t i = Length - 1; i > 0; --i)
				pElements[i] = std::move(pElements[i - 1]);
			pElements[0] = std::move(_Element);
		}
		m_pBlock->m_Length = Length + 1;
		return pElements[0];
	}

	// The remaining elements keep the window like any other resize; a new block is taken before anything
	// moves, so a failed allocation leaves the vector as it was.
	template <typename T, typename A, typename B, typename D, typename S>
	T TCVector<T, A, B, D, S>::f_TakeFirst()
	{
		size_t Length = f_GetLen();
		B::fs_CheckBounds(0, Length);
		size_t NewLength = Length - 1;
		T *pElements = fp_Elements();
		if (NewLength && !S::fs_KeepBlock(m_pBlock->m_Capacity, fsp_PolicyCapacity(NewLength)))
		{
			D *pNew = fsp_Allocate(fsp_PolicyCapacity(NewLength));
			T *pNewElements = std::launder(reinterpret_cast<T *>(reinterpret_cast<unsigned char *>(pNew) + D::mc_HeaderSize));
			try
			{
				T First(std::move(pElements[0]));
				fsp_Relocate(pNewElements, pElements + 1, NewLength);
				fp_Free();
				pNew->m_Length = NewLength;
				m_pBlock = pNew;
				return First;
			}
			catch (...)
			{
				A::fs_Free(pNew);
				throw;
			}
		}
		T First(std::move(pElements[0]));
		if constexpr (mc_bTrivialRelocate)
			std::memmove(static_cast<void *>(pElements), pElements + 1, NewLength * sizeof(T));
		else
		{
			for (size_t i = 1; i < Length; ++i)
				pElements[i - 1] = std::move(pElements[i]);
		}
		if (NewLength == 0)
			fp_Free();
		else
			fp_DestroyTo(NewLength);
		return First;
	}

	template <typename T, typename A, typename B, typename D, typename S>
	void TCVector<T, A, B, D, S>::f_SetLen(size_t _Length, bool _bExact)
	{
		size_t Length = f_GetLen();
		if (_Length == Length)
			return;
		if (_Length == 0)
		{
			fp_Free();
			return;
		}
		if (_bExact)
		{
			if (_Length > D::fs_MaxCapacity(sizeof(T)))
				NPrivate::fg_RaiseVectorOutOfMemory();
			fp_Reallocate(_Length, _Length < Length ? _Length : Length);
		}
		else
			fp_MakeRoom(_Length);
		if (_Length > Length)
			fp_ConstructTo(_Length);
		else
			fp_DestroyTo(_Length);
	}

	template <typename T, typename A, typename B, typename D, typename S>
	size_t TCVector<T, A, B, D, S>::f_Grow(size_t _Capacity)
	{
		size_t Capacity = fsp_PolicyCapacity(_Capacity ? _Capacity : 1);
		if (!m_pBlock || m_pBlock->m_Capacity < Capacity)
			fp_Reallocate(Capacity, f_GetLen());
		fp_ConstructTo(m_pBlock->m_Capacity);
		return m_pBlock->m_Capacity;
	}

	// Grow-double sizing: keeps the block within the window, otherwise replaces it by one of the policy's
	// capacity. Content up to min(_Length, length) is kept; the length itself is not changed beyond that.
	template <typename T, typename A, typename B, typename D, typename S>
	void TCVector<T, A, B, D, S>::fp_MakeRoom(size_t _Length)
	{
		size_t Capacity = fsp_PolicyCapacity(_Length);
		if (m_pBlock && S::fs_KeepBlock(m_pBlock->m_Capacity, Capacity))
			return;
		fp_Reallocate(Capacity, f_GetLen() < _Length ? f_GetLen() : _Length);
	}

	// Prepares the vector for fresh content of _Length elements: every old element is destroyed and the
	// length is 0, the caller constructs the elements and raises the length. If the allocation raises,
	// the old content is untouched.
	template <typename T, typename A, typename B, typename D, typename S>
	void TCVector<T, A, B, D, S>::fp_MakeNewRoom(size_t _Length)
	{
		size_t Capacity = fsp_PolicyCapacity(_Length);
		if (m_pBlock && S::fs_KeepBlock(m_pBlock->m_Capacity, Capacity))
		{
			fp_DestroyTo(0);
			return;
		}
		D *pNew = fsp_Allocate(Capacity);
		fp_Free();
		m_pBlock = pNew;
	}

	template <typename T, typename A, typename B, typename D, typename S>
	size_t TCVector<T, A, B, D, S>::fsp_PolicyCapacity(size_t _Length)
	{
		if (_Length > S::mc_MaxLength)
			NPrivate::fg_RaiseVectorOutOfMemory();
		size_t Capacity = S::fs_Capacity(_Length);
		if (Capacity > D::fs_MaxCapacity(sizeof(T)))
			NPrivate::fg_RaiseVectorOutOfMemory();
		return Capacity;
	}

	template <typename T, typename A, typename B, typename D, typename S>
	D *TCVector<T, A, B, D, S>::fsp_Allocate(size_t _Capacity)
	{
		// Guards the block-size formula itself: a capacity past this bound would wrap it to a tiny block.
		if (_Capacity > D::fs_MaxCapacity(sizeof(T)))
			NPrivate::fg_RaiseVectorOutOfMemory();
		size_t Size = D::fs_BlockSize(_Capacity, sizeof(T));
		D *pBlock = static_cast<D *>(A::fs_Alloc(Size));
		pBlock->m_Capacity = _Capacity;
		pBlock->m_Length = 0;
		return pBlock;
	}

	// Moves the first _Keep elements into a new block of _Capacity, lets _fConstruct build the elements
	// [_Keep, _NewLength) in it first (while the old block still lives), then frees the old block.
	// On any exception the vector is unchanged.
	template <typename T, typename A, typename B, typename D, typename S>
	template <typename t_FConstruct>
	void TCVector<T, A, B, D, S>::fp_Reallocate(size_t _Capacity, size_t _Keep, t_FConstruct &&_fConstruct, size_t _NewLength)
	{
		D *pNew = fsp_Allocate(_Capacity);
		T *pNewElements = std::launder(reinterpret_cast<T *>(reinterpret_cast<unsigned char *>(pNew) + D::mc_HeaderSize));
		try
		{
			_fConstruct(pNewElements);
		}
		catch (...)
		{
			A::fs_Free(pNew);
			throw;
		}
		if (m_pBlock)
		{
			try
			{
				fsp_Relocate(pNewElements, fp_Elements(), _Keep);
			}
			catch (...)
			{
				fsp_Destroy(pNewElements + _Keep, _NewLength - _Keep);
				A::fs_Free(pNew);
				throw;
			}
			fp_Free();
		}
		pNew->m_Length = _NewLength;
		m_pBlock = pNew;
	}

	template <typename T, typename A, typename B, typename D, typename S>
	void TCVector<T, A, B, D, S>::fp_Reallocate(size_t _Capacity, size_t _Keep)
	{
		fp_Reallocate(
			_Capacity, _Keep, [](T *) {}, _Keep);
	}

	// Default-initialises the elements from the length up to _Length; the length follows each one.
	template <typename T, typename A, typename B, typename D, typename S>
	void TCVector<T, A, B, D, S>::fp_ConstructTo(size_t _Length)
	{
		if constexpr (std::is_trivially_default_constructible_v<T>)
			m_pBlock->m_Length = _Length;
		else
		{
			T *pElements = fp_Elements();
			for (size_t i = m_pBlock->m_Length; i < _Length; ++i)
			{
				::new (static_cast<void *>(pElements + i)) T;
				m_pBlock->m_Length = i + 1;
			}
		}
	}

	// Destroys the elements from the last down to _Length; the length is lowered before each one, so it
	// only ever covers living elements.
	template <typename T, typename A, typename B, typename D, typename S>
	void TCVector<T, A, B, D, S>::fp_DestroyTo(size_t _Length) noexcept
	{
		if constexpr (mc_bTrivialDestroy)
			m_pBlock->m_Length = _Length;
		else
		{
			T *pElements = fp_Elements();
			while (m_pBlock->m_Length > _Length)
			{
				size_t Index = --m_pBlock->m_Length;
				pElements[Index].~T();
			}
		}
	}

	template <typename T, typename A, typename B, typename D, typename S>
	void TCVector<T, A, B, D, S>::fp_Free() noexcept
	{
		if (!m_pBlock)
			return;
		fp_DestroyTo(0);
		A::fs_Free(std::exchange(m_pBlock, nullptr));
	}

	template <typename T, typename A, typename B, typename D, typename S>
	void TCVector<T, A, B, D, S>::fsp_Destroy(T *_pElements, size_t _Count) noexcept
	{
		if constexpr (!mc_bTrivialDestroy)
		{
			while (_Count)
				_pElements[--_Count].~T();
		}
	}

	// Builds _Count elements at _pDestination from _pSource; the sources stay for the caller to destroy.
	template <typename T, typename A, typename B, typename D, typename S>
	void TCVector<T, A, B, D, S>::fsp_Relocate(T *_pDestination, T *_pSource, size_t _Count)
	{
		if constexpr (mc_bTrivialRelocate)
		{
			if (_Count)
				std::memcpy(static_cast<void *>(_pDestination), _pSource, _Count * sizeof(T));
		}
		else if constexpr (std::is_nothrow_move_constructible_v<T>)
		{
			for (size_t i = 0; i < _Count; ++i)
				::new (static_cast<void *>(_pDestination + i)) T(std::move(_pSource[i]));
		}
		else
			fsp_CopyConstruct(_pDestination, _pSource, _Count);
	}

	// Copy-constructs _Count elements into raw storage; on an exception the copies made so far are destroyed.
	template <typename T, typename A, typename B, typename D, typename S>
	void TCVector<T, A, B, D, S>::fsp_CopyConstruct(T *_pDestination, T const *_pSource, size_t _Count)
	{
		if constexpr (mc_bTrivialRelocate)
		{
			if (_Count)
				std::memcpy(static_cast<void *>(_pDestination), _pSource, _Count * sizeof(T));
		}
		else
		{
			size_t i = 0;
			try
			{
				for (; i < _Count; ++i)
					::new (static_cast<void *>(_pDestination + i)) T(_pSource[i]);
			}
			catch (...)
			{
				fsp_Destroy(_pDestination, i);
				throw;
			}
		}
	}
}
