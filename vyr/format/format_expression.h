#pragma once
// The hand-off of the code "xpr" to the expression evaluator (vyr/format/expression_evaluator.h): the text
// after the letters "xpr", the value the placeholder holds, the format object for argument references and
// the output for error texts. The result replaces the holder's working copy of the value, computed at the
// value's own width.

#include "vyr/format/expression_evaluator.h"
#include "vyr/str/str_block.h"

namespace NVyr::NStr
{
	template <typename t_CFormat, typename t_CValue>
	struct TCStrFormatExpression
	{
		static t_CValue fs_Evaluate(t_CValue _Value, typename t_CFormat::CUnit const *_pText, t_CFormat &_Format,
			typename t_CFormat::COutput &_Output, mint &_Length)
		{
			return TCExprEvaluator<t_CFormat, t_CValue>(_Value, _Format, _Output, _Length).f_Evaluate(_pText);
		}
	};
}
