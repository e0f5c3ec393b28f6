#pragma once
// The hand-off of the integer code "xpr" to the expression evaluator: the text after the letters "xpr", the
// value the placeholder holds, the format object for argument references and the output for error texts.
// The result replaces the holder's working copy of the value, cut to the value's own width.
// Until the evaluator is built the value passes through unchanged.

#include "vyr/str/str_block.h"

namespace NVyr::NStr
{
	template <typename t_CFormat, typename t_CValue>
	struct TCStrFormatExpression
	{
		static t_CValue fs_Evaluate(t_CValue _Value, typename t_CFormat::CUnit const *_pText, t_CFormat &_Format,
			typename t_CFormat::COutput &_Output, mint &_Length)
		{
			(void)_pText;
			(void)_Format;
			(void)_Output;
			(void)_Length;
			return _Value;
		}
	};
}
