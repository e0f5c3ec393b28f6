#pragma once
// Turns the address of a link member back into the element that embeds it, for the intrusive
// containers, which hold only the addresses of their elements' link members.

#include <bit>
#include <cstddef>
#include <type_traits>

namespace NVyr::NContainer
{
	namespace NPrivate
	{
		template <typename t_CPointer>
		struct TCMemberPointer;

		template <typename t_CElement, typename t_CMember>
		struct TCMemberPointer<t_CMember t_CElement::*>
		{
			using CElement = t_CElement;
			using CMember = t_CMember;
		};
	}

	// The element whose member `t_pMember` is `_Member`.
	//
	// Note: a pointer to a data member is, in the x86-64 C++ ABI, the member's byte offset. Reading
	// that offset needs no object, where `&(pNull->*t_pMember)` would touch one that does not exist
	// (and trip the sanitizers' checks on polymorphic elements).
	template <auto t_pMember, typename t_CMember>
	[[nodiscard]] inline auto &fg_GetElementOfMember(t_CMember &_Member) noexcept
	{
		using CTraits = NPrivate::TCMemberPointer<decltype(t_pMember)>;
		using CElement = typename CTraits::CElement;
		static_assert(sizeof(t_pMember) == sizeof(ptrdiff_t), "data member pointers are offsets");
		static_assert(std::is_same_v<std::remove_const_t<t_CMember>, typename CTraits::CMember>);

		ptrdiff_t const Offset = std::bit_cast<ptrdiff_t>(t_pMember);
		if constexpr (std::is_const_v<t_CMember>)
			return *reinterpret_cast<CElement const *>(reinterpret_cast<std::byte const *>(&_Member) - Offset);
		else
			return *reinterpret_cast<CElement *>(reinterpret_cast<std::byte *>(&_Member) - Offset);
	}
}
