#pragma once
// The name of a type as the compiler spells it in its own signature texts, for names that must be the same
// in every module built from the same sources (thread storage names, default exception class names).

#include "vyr/exception/signature_text.h"

namespace NVyr
{
	// A static NUL-terminated text naming t_CType with its full scope, such as
	// "NVyr::NException::TCException<NVyr::NException::CNormalExceptionTag>".
	template <typename t_CType>
	[[nodiscard]] char const *fg_GetTypeName() noexcept;
}

// Note: outside NVyr on purpose. g++ leaves out of the argument list the scopes that the type shares with
// the function naming it, so the signature is read in a namespace that no library type lives in.
namespace NVyrTypeSignature
{
	template <typename t_CType>
	consteval std::string_view fg_Signature()
	{
		return __PRETTY_FUNCTION__;
	}
}

namespace NVyr
{
	template <typename t_CType>
	char const *fg_GetTypeName() noexcept
	{
		// Read at compile time, so every caller gets the same text and no first call has to fill a buffer.
		constexpr std::string_view Signature = NVyrTypeSignature::fg_Signature<t_CType>();
		constexpr size_t Length = NException::fg_TypeArgumentFromSignature(Signature, nullptr);
		static constexpr NException::TCStaticText<Length + 1> s_Name = [] {
			NException::TCStaticText<Length + 1> Name;
			NException::fg_TypeArgumentFromSignature(NVyrTypeSignature::fg_Signature<t_CType>(), Name.m_Text);
			return Name;
		}();
		return s_Name.m_Text;
	}
}
