/*
 * Hides the type of a callable behind two pointers that change together: an invoker, which a call
 * jumps through directly, and a descriptor table, which destroy, copy and move go through.
 * fp_Construct picks the TCFunctionImpl for the decayed callable type, builds the callable in the
 * storage and sets the two pointers last, so a constructor that throws leaves nothing to undo.
 * While the invoker is the null one the storage is raw memory. Copying can raise; moving and
 * clearing cannot.
 */
#pragma once
// Function object for callbacks: 40 bytes {invoker, descriptor, 24 bytes of inline storage}. The callable
// lives inline when it fits (larger ones are held on the default heap); an empty function object holds a
// null implementation whose call raises CExceptionBadFunctionCall, so a call never tests for emptiness.

#include "vyr/mem/allocator.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace NVyr::NFunctional
{
	template <typename t_CSignature>
	class TCFunction;

	namespace NPrivate
	{
		// Arguments travel to the invoker by value when that is cheap, else by reference. A reference is
		// never measured, so it may name a class that is not complete yet.
		template <typename t_CArg>
		struct TCIsCheapValue : std::bool_constant<std::is_trivially_copyable_v<t_CArg> && sizeof(t_CArg) <= 16>
		{
		};
		// std::disjunction stops at the first true trait and so leaves TCIsCheapValue
		// uninstantiated for a reference, which || on the two values would not. An int stays int,
		// and a std::string becomes std::string &&.
		template <typename t_CArg>
		using TCParam = std::conditional_t<std::disjunction_v<std::is_reference<t_CArg>, TCIsCheapValue<t_CArg>>, t_CArg, t_CArg &&>;

		// Operation table of one callable type, five words. The copy slot returns null for a callable that
		// cannot be copied.
		template <typename t_FInvoker>
		struct TCFunctionDescriptor
		{
			t_FInvoker m_fCall;
			uint64_t m_Flags; // mc_FlagInline or mc_FlagHeap
			void (*m_fDestroy)(void *_pStorage) noexcept;
			void *(*m_fCopy)(void const *_pSource, void *_pDestination);
			void *(*m_fMove)(void *_pSource, void *_pDestination) noexcept; // leaves the source storage raw
		};

		inline constexpr uint64_t mc_FlagInline = 1;
		inline constexpr uint64_t mc_FlagHeap = 2;
		// On a 64-bit target a closure with three captured pointers (24 bytes) still fits; a
		// fourth makes it 32 and sends it to the heap.
		inline constexpr size_t mc_InlineSize = 24;
		inline constexpr size_t mc_InlineAlign = 8;

		struct CNullFunctionImpl
		{
			[[noreturn]] static void fs_RaiseEmptyCall();
			[[noreturn]] static void fs_RaiseNotCopyable();

			// Has exactly the type of FInvoker, so its address can stand in m_fInvoker as the mark
			// of emptiness. It needs no return value because fs_RaiseEmptyCall does not come back.
			template <typename t_CReturn, typename... t_CArgs>
			[[noreturn]] static t_CReturn fs_Invoke(void *, TCParam<t_CArgs>...)
			{
				fs_RaiseEmptyCall();
			}
			static void fs_Destroy(void *) noexcept {}
			// Must not return null, which the copy constructor takes to mean that the callable
			// cannot be copied.
			static void *fs_Copy(void const *, void *_pDestination) { return _pDestination; }
			static void *fs_Move(void *, void *_pDestination) noexcept { return _pDestination; }

			template <typename t_CReturn, typename... t_CArgs>
			static constexpr TCFunctionDescriptor<t_CReturn (*)(void *, TCParam<t_CArgs>...)> mc_Descriptor = {
				&fs_Invoke<t_CReturn, t_CArgs...>, mc_FlagInline, &fs_Destroy, &fs_Copy, &fs_Move};
		};

		// fs_Move is noexcept, so a callable whose move may throw goes to the heap whatever its
		// size; there a move only hands over the block pointer.
		template <typename t_CCallable>
		inline constexpr bool mc_bStoreInline = sizeof(t_CCallable) <= mc_InlineSize && alignof(t_CCallable) <= mc_InlineAlign &&std::is_nothrow_move_constructible_v<t_CCallable>;

		template <typename t_CCallable, typename t_CReturn, typename... t_CArgs>
		struct TCFunctionImpl;
	}

	template <typename t_CReturn, typename... t_CArgs>
	class TCFunction<t_CReturn(t_CArgs...)>
	{
	public:
		using FInvoker = t_CReturn (*)(void *_pStorage, NPrivate::TCParam<t_CArgs>...);

		TCFunction() noexcept = default;
		TCFunction(std::nullptr_t) noexcept {}

		// Stores a copy of the callable; a null function pointer gives an empty function object.
		template <typename t_CCallable>
		requires(!std::is_same_v<std::remove_cvref_t<t_CCallable>, TCFunction> && std::is_invocable_r_v<t_CReturn, std::decay_t<t_CCallable> &, t_CArgs...>)
			TCFunction(t_CCallable &&_Callable)
		{
			// The constraint shuts out TCFunction itself; otherwise a non-const TCFunction
			// argument would match this template better than the copy constructor and be wrapped
			// as a callable.
			fp_Construct(std::forward<t_CCallable>(_Callable));
		}

		TCFunction(TCFunction const &_Other);
		TCFunction(TCFunction &&_Other) noexcept { fp_MoveFrom(_Other); }
		TCFunction &operator=(TCFunction const &_Other);
		TCFunction &operator=(TCFunction &&_Other) noexcept;
		~TCFunction()
		{
			if (!f_IsEmpty())
				m_pDescriptor->m_fDestroy(m_Storage);
		}

		// Calling an empty function object raises CExceptionBadFunctionCall.
		t_CReturn operator()(t_CArgs... _Args) const
		{
			// The callable is called as a non-const object even through a const function object,
			// so a mutable lambda may change its captured state here.
			return m_fInvoker(const_cast<unsigned char *>(m_Storage), std::forward<t_CArgs>(_Args)...);
		}

		[[nodiscard]] bool f_IsEmpty() const noexcept { return m_fInvoker == fs_GetNullInvoker(); }
		void f_Clear() noexcept;

		[[nodiscard]] FInvoker f_GetInvoker() const noexcept { return m_fInvoker; }
		[[nodiscard]] static constexpr FInvoker fs_GetNullInvoker() noexcept { return &NPrivate::CNullFunctionImpl::fs_Invoke<t_CReturn, t_CArgs...>; }

	private:
		using CDescriptor = NPrivate::TCFunctionDescriptor<FInvoker>;
		static constexpr CDescriptor const *fsp_NullDescriptor() noexcept
		{
			return &NPrivate::CNullFunctionImpl::mc_Descriptor<t_CReturn, t_CArgs...>;
		}

		template <typename t_CCallable>
		void fp_Construct(t_CCallable &&_Callable);
		void fp_MoveFrom(TCFunction &_Other) noexcept;

		FInvoker m_fInvoker = fs_GetNullInvoker();
		CDescriptor const *m_pDescriptor = fsp_NullDescriptor();
		// Uninitialised while empty; otherwise holds the callable, or in its first word the
		// pointer to the heap block.
		alignas(NPrivate::mc_InlineAlign) unsigned char m_Storage[NPrivate::mc_InlineSize];
	};

	// ----------------------------------------------------------------------------------------------------

	namespace NPrivate
	{
		template <typename t_CCallable, typename t_CReturn, typename... t_CArgs>
		struct TCFunctionImpl
		{
			static constexpr bool mc_bInline = mc_bStoreInline<t_CCallable>;
			static_assert(alignof(t_CCallable) <= 16, "callables on the heap need at most 16-byte alignment");

			static t_CCallable *fs_Get(void *_pStorage) noexcept
			{
				if constexpr (mc_bInline)
					return std::launder(static_cast<t_CCallable *>(_pStorage));
				else
					return *static_cast<t_CCallable **>(_pStorage);
			}

			template <typename... t_CInit>
			static void fs_Construct(void *_pStorage, t_CInit &&..._Init)
			{
				if constexpr (mc_bInline)
					::new (_pStorage) t_CCallable(std::forward<t_CInit>(_Init)...);
				else
				{
					size_t Size = sizeof(t_CCallable);
					void *pBlock = NMem::CAllocator_Heap::fs_Alloc(Size);
					// The block pointer is stored only after the constructor has succeeded. If it
					// throws, the block is freed here, because the owner has no record of it yet.
					try
					{
						::new (pBlock) t_CCallable(std::forward<t_CInit>(_Init)...);
					}
					catch (...)
					{
						NMem::CAllocator_Heap::fs_Free(pBlock);
						throw;
					}
					*static_cast<void **>(_pStorage) = pBlock;
				}
			}

			static t_CReturn fs_Invoke(void *_pStorage, TCParam<t_CArgs>... _Args)
			{
				// A void signature accepts a callable that returns a value, say a lambda returning
				// int for void(); the result is dropped, as returning it here would not compile.
				if constexpr (std::is_void_v<t_CReturn>)
					std::invoke(*fs_Get(_pStorage), std::forward<TCParam<t_CArgs>>(_Args)...);
				else
					return std::invoke(*fs_Get(_pStorage), std::forward<TCParam<t_CArgs>>(_Args)...);
			}

			static void fs_Destroy(void *_pStorage) noexcept
			{
				t_CCallable *pCallable = fs_Get(_pStorage);
				pCallable->~t_CCallable();
				if constexpr (!mc_bInline)
					NMem::CAllocator_Heap::fs_Free(pCallable);
			}

			static void *fs_Copy(void const *_pSource, void *_pDestination)
			{
				// The descriptor takes the address of fs_Copy for move-only callables too, so the
				// copy must be compiled out for them. Null then reports that to the copy
				// constructor.
				if constexpr (std::is_copy_constructible_v<t_CCallable>)
				{
					fs_Construct(_pDestination, std::as_const(*fs_Get(const_cast<void *>(_pSource))));
					return _pDestination;
				}
				else
					return nullptr;
			}

			static void *fs_Move(void *_pSource, void *_pDestination) noexcept
			{
				// Inline, the callable is moved and the source destroyed at once; on the heap only
				// the pointer changes hands and the source keeps a stale one. Either way the
				// caller must mark the source empty, as fp_MoveFrom does.
				if constexpr (mc_bInline)
				{
					t_CCallable *pSource = fs_Get(_pSource);
					::new (_pDestination) t_CCallable(std::move(*pSource));
					pSource->~t_CCallable();
				}
				else
					*static_cast<void **>(_pDestination) = *static_cast<void **>(_pSource);
				return _pDestination;
			}

			static constexpr TCFunctionDescriptor<t_CReturn (*)(void *, TCParam<t_CArgs>...)> mc_Descriptor = {
				&fs_Invoke, mc_bInline ? mc_FlagInline : mc_FlagHeap, &fs_Destroy, &fs_Copy, &fs_Move};
		};
	}

	template <typename t_CReturn, typename... t_CArgs>
	template <typename t_CCallable>
	void TCFunction<t_CReturn(t_CArgs...)>::fp_Construct(t_CCallable &&_Callable)
	{
		using CCallable = std::decay_t<t_CCallable>;
		// Only pointer types are tested for null. An object with an empty state of its own, such
		// as an empty std::function, is stored like any other callable and makes this object
		// non-empty.
		if constexpr (std::is_pointer_v<CCallable> || std::is_member_pointer_v<CCallable>)
		{
			if (_Callable == nullptr)
				return;
		}
		using CImpl = NPrivate::TCFunctionImpl<CCallable, t_CReturn, t_CArgs...>;
		CImpl::fs_Construct(m_Storage, std::forward<t_CCallable>(_Callable));
		m_fInvoker = CImpl::mc_Descriptor.m_fCall;
		m_pDescriptor = &CImpl::mc_Descriptor;
	}

	template <typename t_CReturn, typename... t_CArgs>
	TCFunction<t_CReturn(t_CArgs...)>::TCFunction(TCFunction const &_Other)
	{
		if (_Other.f_IsEmpty())
			return;
		if (!_Other.m_pDescriptor->m_fCopy(_Other.m_Storage, m_Storage))
			NPrivate::CNullFunctionImpl::fs_RaiseNotCopyable();
		m_fInvoker = _Other.m_fInvoker;
		m_pDescriptor = _Other.m_pDescriptor;
	}

	template <typename t_CReturn, typename... t_CArgs>
	auto TCFunction<t_CReturn(t_CArgs...)>::operator=(TCFunction const &_Other) -> TCFunction &
	{
		if (this != &_Other)
		{
			// Copy first, so a failed copy leaves this one as it was.
			TCFunction Copy(_Other);
			*this = std::move(Copy);
		}
		return *this;
	}

	template <typename t_CReturn, typename... t_CArgs>
	auto TCFunction<t_CReturn(t_CArgs...)>::operator=(TCFunction &&_Other) noexcept -> TCFunction &
	{
		if (this != &_Other)
		{
			// fp_MoveFrom builds into raw storage, so the old callable goes first. Without the
			// self test above, this would destroy the very callable about to be moved.
			f_Clear();
			fp_MoveFrom(_Other);
		}
		return *this;
	}

	template <typename t_CReturn, typename... t_CArgs>
	void TCFunction<t_CReturn(t_CArgs...)>::f_Clear() noexcept
	{
		if (f_IsEmpty())
			return;
		m_pDescriptor->m_fDestroy(m_Storage);
		m_fInvoker = fs_GetNullInvoker();
		m_pDescriptor = fsp_NullDescriptor();
	}

	// This one must be empty; the other ends empty.
	template <typename t_CReturn, typename... t_CArgs>
	void TCFunction<t_CReturn(t_CArgs...)>::fp_MoveFrom(TCFunction &_Other) noexcept
	{
		if (_Other.f_IsEmpty())
			return;
		_Other.m_pDescriptor->m_fMove(_Other.m_Storage, m_Storage);
		// The other's storage no longer holds a callable of its own, so its pointers are reset as
		// they are read; otherwise its destructor would destroy or free what this object now owns.
		m_fInvoker = std::exchange(_Other.m_fInvoker, fs_GetNullInvoker());
		m_pDescriptor = std::exchange(_Other.m_pDescriptor, fsp_NullDescriptor());
	}
}
