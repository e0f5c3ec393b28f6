#pragma once
// Renders a format text with borrowed arguments into the output t_CTraits selects and returns the result
// as a standard string of the output's units, for comparisons in test tables.

#include "vyr/format/format.h"

#include <string>

namespace NVyrTest
{
	template <typename t_CTraits, typename... t_CArgs>
	auto fg_RenderText(typename NVyr::NStr::TCFormat<t_CTraits>::CUnit const *_pFormat, t_CArgs &..._Args)
	{
		NVyr::NStr::TCFormat<t_CTraits> Format(_pFormat);
		(Format.f_AddArg(_Args), ...);
		auto Output = Format.f_GetStr();
		return std::basic_string<typename NVyr::NStr::TCFormat<t_CTraits>::CUnit>(Output.f_GetStr());
	}
}
