#pragma once
// The arithmetic expression of the code "xpr(...)": integer and floating-point placeholders replace their
// value by an expression over it ("$"), the other arguments ("$1") and literals. Two precedence levels only:
// "+" and "-" bind loosest, every other binary operator ("*", "/", "%", comparisons, "&&", "||", "|", "&",
// "^") shares the tighter level, left to right, so 1<2+1 is (1<2)+1. Evaluation never raises: a malformed
// expression writes one text enclosed in "| " and " |" into the output and the value becomes 0.
// Integer arithmetic wraps at the value's own width; division and remainder by zero give 0, the most
// negative value divided by -1 gives itself (remainder 0). Doubles follow IEEE arithmetic.

#include "vyr/format/str_to_number.h"
#include "vyr/functional/double_equal.h"
#include "vyr/functional/double_less.h"
#include "vyr/str/str_block.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace NVyr::NStr
{
	// Operator codes of the accumulator.
	enum EExprOperator : int32_t
	{
		EExprOperator_None = 0,
		EExprOperator_Multiply = 5,
		EExprOperator_Divide = 6,
		EExprOperator_Remainder = 7,
		EExprOperator_Less = 8,
		EExprOperator_Greater = 9,
		EExprOperator_Equal = 10,
		EExprOperator_LessEqual = 11,
		EExprOperator_GreaterEqual = 12,
		EExprOperator_LogicalOr = 13,
		EExprOperator_LogicalAnd = 14,
		EExprOperator_BitOr = 15,
		EExprOperator_BitAnd = 16,
		EExprOperator_BitXor = 17,
		EExprOperator_Add = 18,
		EExprOperator_Subtract = 19
	};

	// One binary operation of the evaluator on integers of any width, or on doubles.
	template <typename t_CValue>
	[[nodiscard]] t_CValue fg_ExprOperate(int32_t _Operator, t_CValue _Left, t_CValue _Right) noexcept;
	// The unary operators "-", "~" and "!".
	template <typename t_CValue>
	[[nodiscard]] t_CValue fg_ExprNegate(t_CValue _Value) noexcept;
	template <typename t_CValue>
	[[nodiscard]] t_CValue fg_ExprComplement(t_CValue _Value) noexcept;
	template <typename t_CValue>
	[[nodiscard]] t_CValue fg_ExprNot(t_CValue _Value) noexcept;

	// The working state of one parenthesis level: the additive level 0 and the multiplicative level 1,
	// which is active while an additive operator waits in m_Op[0].
	template <typename t_CValue>
	struct TCExprAccumulator
	{
		t_CValue m_Value[2] = {};
		int32_t m_Op[2] = {};
		int64_t m_Second = 0;

		// Stores the operand at the active level, or combines it with the level's pending operator.
		void f_Apply(t_CValue _Operand) noexcept
		{
			int Level = m_Second ? 1 : 0;
			m_Value[Level] = m_Op[Level] == EExprOperator_None ? _Operand : fg_ExprOperate(m_Op[Level], m_Value[Level], _Operand);
			m_Op[Level] = EExprOperator_None;
		}
		// Combines the multiplicative level into the pending additive operator.
		void f_Fold() noexcept
		{
			m_Second = 0;
			f_Apply(m_Value[1]);
		}
	};

	// The evaluator for one value type and one format object type (which fixes the text's unit and the
	// output that receives the error texts).
	template <typename t_CFormat, typename t_CValue>
	class TCExprEvaluator
	{
	public:
		using CUnit = typename t_CFormat::CUnit;
		using COutput = typename t_CFormat::COutput;
		// Parentheses and unary operators nest at most this deep; a hostile specifier cannot exhaust the stack.
		static constexpr mint mc_MaxDepth = 64;

		TCExprEvaluator(t_CValue _Value, t_CFormat &_Format, COutput &_Output, mint &_Length) noexcept
			: m_Value(_Value)
			, m_Format(_Format)
			, m_Output(_Output)
			, m_Length(_Length)
		{
		}

		// Evaluates the expression of the text after the letters "xpr"; the result, or 0 after an error text.
		[[nodiscard]] t_CValue f_Evaluate(CUnit const *_pText)
		{
			fp_Expression(_pText);
			return m_Value;
		}

	private:
		void fp_Expression(CUnit const *_pText);
		t_CValue fpr_EvalExpression(CUnit const *&_pCursor, int32_t &_bError, bool _bUnary, mint _Depth);
		t_CValue fp_Error(int32_t &_bError, char const *_pText);
		t_CValue fp_ErrorUnit(int32_t &_bError, CUnit _Unit);
		bool fp_ReadArgument(CUnit const *&_pCursor, t_CValue &_Operand);
		// The binary operator that starts at _pCursor and its length in units; EExprOperator_None when none does.
		static int32_t fsp_BinaryOperator(CUnit const *_pCursor, mint &_onUnits) noexcept;

		t_CValue m_Value;
		t_CFormat &m_Format;
		COutput &m_Output;
		mint &m_Length;
	};

	template <typename t_CValue>
	t_CValue fg_ExprOperate(int32_t _Operator, t_CValue _Left, t_CValue _Right) noexcept
	{
		if constexpr (std::is_floating_point_v<t_CValue>)
		{
			switch (_Operator)
			{
			case EExprOperator_Multiply:
				return _Left * _Right;
			case EExprOperator_Divide:
				return _Left / _Right;
			case EExprOperator_Remainder:
				return std::fmod(_Left, _Right);
			case EExprOperator_Less:
				return fg_DoubleLess(_Left, _Right) ? 1.0 : 0.0;
			case EExprOperator_Greater:
				return _Left > _Right ? 1.0 : 0.0;
			case EExprOperator_Equal:
				return fg_DoubleEqual(_Left, _Right) ? 1.0 : 0.0;
			case EExprOperator_LessEqual:
				return !(_Left > _Right) ? 1.0 : 0.0;
			case EExprOperator_GreaterEqual:
				return !(_Right > _Left) ? 1.0 : 0.0;
			case EExprOperator_LogicalOr:
				return _Left != 0.0 || _Right != 0.0 ? 1.0 : 0.0;
			case EExprOperator_LogicalAnd:
				return _Left != 0.0 && _Right != 0.0 ? 1.0 : 0.0;
			case EExprOperator_Add:
				return _Left + _Right;
			case EExprOperator_Subtract:
				return _Left - _Right;
			default:
				// Bit operations mean nothing on doubles: the left value stays.
				return _Left;
			}
		}
		else
		{
			// Note: the arithmetic runs unsigned and at least at 32 bits (8- and 16-bit values would be
			// promoted to int and could overflow it), so that every width wraps instead of being undefined.
			using CWide = std::conditional_t<(sizeof(t_CValue) < 4), uint32_t, std::make_unsigned_t<t_CValue>>;
			CWide Left = CWide(std::make_unsigned_t<t_CValue>(_Left));
			CWide Right = CWide(std::make_unsigned_t<t_CValue>(_Right));
			switch (_Operator)
			{
			case EExprOperator_Multiply:
				return t_CValue(CWide(Left * Right));
			case EExprOperator_Divide:
			case EExprOperator_Remainder:
			{
				bool bDivide = _Operator == EExprOperator_Divide;
				// Both would trap: a zero divisor gives 0, the most negative value over -1 wraps to itself.
				if (_Right == 0)
					return 0;
				if constexpr (std::is_signed_v<t_CValue>)
				{
					if (_Right == t_CValue(-1))
						return bDivide ? fg_ExprNegate(_Left) : t_CValue(0);
				}
				return t_CValue(bDivide ? _Left / _Right : _Left % _Right);
			}
			case EExprOperator_Less:
				return _Left < _Right;
			case EExprOperator_Greater:
				return _Left > _Right;
			case EExprOperator_Equal:
				return _Left == _Right;
			case EExprOperator_LessEqual:
				return _Left <= _Right;
			case EExprOperator_GreaterEqual:
				return _Left >= _Right;
			case EExprOperator_LogicalOr:
				return _Left != 0 || _Right != 0;
			case EExprOperator_LogicalAnd:
				return _Left != 0 && _Right != 0;
			case EExprOperator_BitOr:
				return t_CValue(Left | Right);
			case EExprOperator_BitAnd:
				return t_CValue(Left & Right);
			case EExprOperator_BitXor:
				return t_CValue(Left ^ Right);
			case EExprOperator_Add:
				return t_CValue(CWide(Left + Right));
			case EExprOperator_Subtract:
				return t_CValue(CWide(Left - Right));
			default:
				return _Left;
			}
		}
	}

	template <typename t_CValue>
	t_CValue fg_ExprNegate(t_CValue _Value) noexcept
	{
		if constexpr (std::is_floating_point_v<t_CValue>)
			return std::bit_cast<t_CValue>(std::bit_cast<uint64_t>(_Value) ^ 0x8000000000000000ull); // "-0" is negative zero
		else
		{
			using CWide = std::conditional_t<(sizeof(t_CValue) < 4), uint32_t, std::make_unsigned_t<t_CValue>>;
			return t_CValue(CWide(CWide(0) - CWide(std::make_unsigned_t<t_CValue>(_Value))));
		}
	}

	template <typename t_CValue>
	t_CValue fg_ExprComplement(t_CValue _Value) noexcept
	{
		if constexpr (std::is_floating_point_v<t_CValue>)
			return _Value;
		else
			return t_CValue(std::make_unsigned_t<t_CValue>(~std::make_unsigned_t<t_CValue>(_Value)));
	}

	template <typename t_CValue>
	t_CValue fg_ExprNot(t_CValue _Value) noexcept
	{
		return _Value == t_CValue(0) ? t_CValue(1) : t_CValue(0);
	}

	template <typename t_CFormat, typename t_CValue>
	t_CValue TCExprEvaluator<t_CFormat, t_CValue>::fp_Error(int32_t &_bError, char const *_pText)
	{
		t_CFormat::fs_AppendText(m_Output, m_Length, _pText);
		_bError = 1;
		return t_CValue(0);
	}

	template <typename t_CFormat, typename t_CValue>
	t_CValue TCExprEvaluator<t_CFormat, t_CValue>::fp_ErrorUnit(int32_t &_bError, CUnit _Unit)
	{
		t_CFormat::fs_AppendText(m_Output, m_Length, "| Unrecognized operator ");
		t_CFormat::COutputPolicy::fs_PutUnit(m_Output, m_Length, _Unit);
		return fp_Error(_bError, " |");
	}

	template <typename t_CFormat, typename t_CValue>
	void TCExprEvaluator<t_CFormat, t_CValue>::fp_Expression(CUnit const *_pText)
	{
		CUnit const *pCursor = _pText;
		while (fg_IsFormatBlank(*pCursor))
			++pCursor;
		int32_t bError = 0;
		if (*pCursor != CUnit('('))
		{
			m_Value = fp_Error(bError, "| xpr must be within () |");
			return;
		}
		++pCursor;
		t_CValue Result = fpr_EvalExpression(pCursor, bError, false, 1);
		if (bError)
		{
			m_Value = t_CValue(0);
			return;
		}
		m_Value = Result;
		while (fg_IsFormatBlank(*pCursor))
			++pCursor;
		if (*pCursor == CUnit('}') || *pCursor == CUnit(','))
			return;
		m_Value = fp_Error(bError, "| Missing ( or extra characters |");
	}

	// "$n": argument n's value; an index beyond 64 bits takes the next sequential argument.
	template <typename t_CFormat, typename t_CValue>
	bool TCExprEvaluator<t_CFormat, t_CValue>::fp_ReadArgument(CUnit const *&_pCursor, t_CValue &_Operand)
	{
		uint64_t Index = 0;
		mint ArgIndex = fg_ParseDigitsAtMost(_pCursor, uint64_t(INT64_MAX), Index) ? mint(Index) : m_Format.f_TakeNextArg();
		auto *pHolder = m_Format.f_GetHolder(ArgIndex);
		if (!pHolder)
			return false;
		if constexpr (std::is_floating_point_v<t_CValue>)
		{
			double Value = 0.0;
			pHolder->f_GetDouble(&Value);
			_Operand = t_CValue(Value);
		}
		else
			_Operand = t_CValue(pHolder->f_GetInt());
		return true;
	}

	template <typename t_CFormat, typename t_CValue>
	int32_t TCExprEvaluator<t_CFormat, t_CValue>::fsp_BinaryOperator(CUnit const *_pCursor, mint &_onUnits) noexcept
	{
		_onUnits = 1;
		auto fOneOrTwo = [&](CUnit _Second, int32_t _One, int32_t _Two) {
			if (_pCursor[1] != _Second)
				return _One;
			_onUnits = 2;
			return _Two;
		};
		switch (_pCursor[0])
		{
		case CUnit('*'):
			return EExprOperator_Multiply;
		case CUnit('/'):
			return EExprOperator_Divide;
		case CUnit('%'):
			return EExprOperator_Remainder;
		case CUnit('^'):
			return EExprOperator_BitXor;
		case CUnit('<'):
			return fOneOrTwo(CUnit('='), EExprOperator_Less, EExprOperator_LessEqual);
		case CUnit('>'):
			return fOneOrTwo(CUnit('='), EExprOperator_Greater, EExprOperator_GreaterEqual);
		case CUnit('&'):
			return fOneOrTwo(CUnit('&'), EExprOperator_BitAnd, EExprOperator_LogicalAnd);
		case CUnit('|'):
			return fOneOrTwo(CUnit('|'), EExprOperator_BitOr, EExprOperator_LogicalOr);
		case CUnit('='):
			return fOneOrTwo(CUnit('='), EExprOperator_None, EExprOperator_Equal);
		default:
			return EExprOperator_None;
		}
	}

	template <typename t_CFormat, typename t_CValue>
	t_CValue TCExprEvaluator<t_CFormat, t_CValue>::fpr_EvalExpression(CUnit const *&_pCursor, int32_t &_bError, bool _bUnary, mint _Depth)
	{
		if (_Depth > mc_MaxDepth)
			return fp_Error(_bError, "| Expression nested too deeply |");
		TCExprAccumulator<t_CValue> Accumulator;
		bool bHaveValue = false;
		bool bEmpty = true;
		bool bClosed = false;
		CUnit const *pCursor = _pCursor;
		// Errors leave the caller's cursor where the error was found.
		auto fFail = [&](t_CValue _Value) {
			_pCursor = pCursor;
			return _Value;
		};
		auto fBinary = [&](int32_t _Operator, mint _nUnits) -> bool {
			if (!bHaveValue)
				return false;
			pCursor += _nUnits;
			bHaveValue = false;
			Accumulator.m_Op[Accumulator.m_Second ? 1 : 0] = _Operator;
			return true;
		};
		for (;;)
		{
			CUnit Unit = *pCursor;
			if (Unit == 0)
				break;
			if (fg_IsFormatBlank(Unit))
			{
				++pCursor;
				continue;
			}
			if (Unit == CUnit(')'))
			{
				++pCursor;
				bClosed = true;
				break;
			}
			bEmpty = false;
			t_CValue Operand{};
			bool bOperand = false;
			bool bBinaryOk = true;
			switch (Unit)
			{
			case CUnit('('):
			case CUnit('!'):
			case CUnit('~'):
			{
				if (bHaveValue)
					return fFail(fp_Error(_bError, "| Value without operator |"));
				++pCursor;
				Operand = fpr_EvalExpression(pCursor, _bError, Unit != CUnit('('), _Depth + 1);
				if (_bError)
					return fFail(t_CValue(0));
				if (Unit == CUnit('!'))
					Operand = fg_ExprNot(Operand);
				else if (Unit == CUnit('~'))
					Operand = fg_ExprComplement(Operand);
				bOperand = true;
				break;
			}
			case CUnit('$'):
				if (bHaveValue)
					return fFail(fp_Error(_bError, "| Value without operator |"));
				++pCursor;
				if (*pCursor >= CUnit('0') && *pCursor <= CUnit('9'))
				{
					if (!fp_ReadArgument(pCursor, Operand))
						return fFail(fp_Error(_bError, "| Argument out of range |"));
				}
				else
					Operand = m_Value;
				bOperand = true;
				break;
			case CUnit('+'):
			case CUnit('-'):
				if (bHaveValue)
				{
					if (Accumulator.m_Op[0] != EExprOperator_None)
						Accumulator.f_Fold();
					Accumulator.m_Op[0] = Unit == CUnit('+') ? EExprOperator_Add : EExprOperator_Subtract;
					Accumulator.m_Second = 1;
					bHaveValue = false;
					++pCursor;
					break;
				}
				++pCursor;
				Operand = fpr_EvalExpression(pCursor, _bError, true, _Depth + 1);
				if (_bError)
					return fFail(t_CValue(0));
				if (Unit == CUnit('-'))
					Operand = fg_ExprNegate(Operand);
				bOperand = true;
				break;
			default:
				if (mint nUnits; int32_t Operator = fsp_BinaryOperator(pCursor, nUnits))
				{
					bBinaryOk = fBinary(Operator, nUnits);
					break;
				}
				// No operator (nor is a single '='): a number, else an error.
				if (Unit < CUnit('0') || Unit > CUnit('9'))
					return fFail(fp_ErrorUnit(_bError, Unit));
				if (bHaveValue)
					return fFail(fp_Error(_bError, "| Value without operator |"));
				if constexpr (std::is_floating_point_v<t_CValue>)
				{
					// A rejected literal leaves the cursor on its first digit: "Value without operator" follows.
					double Value;
					fg_StrToDouble(&Value, pCursor, 0.0, mc_ExprStopSet);
					Operand = t_CValue(Value);
				}
				else
					Operand = fg_ParseInt(pCursor, t_CValue(0), mc_ExprStopSet, false);
				bOperand = true;
				break;
			}
			if (!bBinaryOk)
				return fFail(fp_Error(_bError, "| Binary operator without first argument |"));
			if (bOperand)
			{
				Accumulator.f_Apply(Operand);
				bHaveValue = true;
				if (_bUnary)
					break;
			}
		}

		if (_bUnary && !bHaveValue)
			return fFail(fp_Error(_bError, "| Unmatched unary operator |"));
		if (bEmpty)
			return fFail(fp_Error(_bError, "| Empty expression |"));
		if (!bHaveValue)
			return fFail(fp_Error(_bError, "| Binary operator without second argument |"));
		if (!_bUnary && !bClosed)
			return fFail(fp_Error(_bError, "| No end parenthesis |"));
		if (Accumulator.m_Second && Accumulator.m_Op[0] != EExprOperator_None)
			Accumulator.f_Fold();
		_pCursor = pCursor;
		return Accumulator.m_Value[0];
	}
}
