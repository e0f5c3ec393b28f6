// Arbitrary format texts and arguments, rendered into the fixed outputs (any values) and the dynamic outputs
// (every value a "*" code may read kept small, so that a legitimately wide field does not count as running out
// of memory). Nothing may crash, read or write out of bounds, or leak.

#include "vyr/format/format.h"

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>

using namespace NVyr;
using namespace NVyr::NStr;

namespace
{
	struct CArgs
	{
		mint m_Signed;
		uint64_t m_Unsigned;
		int32_t m_Int;
		uint32_t m_UInt;
		double m_Double;
		CStr m_Text;
		CWStr m_Wide;
		CStrFixed256 m_Fixed;
		char const *m_pText;
	};

	template <typename t_CTraits>
	void fg_Render(std::basic_string<typename TCFormat<t_CTraits>::CUnit> const &_Text, CArgs const &_Args, uint8_t _Order)
	{
		TCFormat<t_CTraits> Format(_Text.c_str(), EStrEncoding(_Order >> 6));
		// The order byte picks which kinds come first; every kind is added.
		for (int i = 0; i < 9; ++i)
		{
			switch ((i + _Order) % 9)
			{
			case 0:
				Format.f_AddArg(_Args.m_Signed);
				break;
			case 1:
				Format.f_AddArg(_Args.m_Unsigned);
				break;
			case 2:
				Format.f_AddArg(_Args.m_Int);
				break;
			case 3:
				Format.f_AddArg(_Args.m_UInt);
				break;
			case 4:
				Format.f_AddArg(_Args.m_Text);
				break;
			case 5:
				Format.f_AddArg(_Args.m_Wide);
				break;
			case 6:
				Format.f_AddArg(_Args.m_Fixed);
				break;
			case 7:
				Format.f_AddArg(_Args.m_Double);
				break;
			default:
				Format.f_AddArg(_Args.m_pText);
				break;
			}
		}
		// More arguments than the inline slots and the arena hold, now and then.
		for (int i = 0; i < (_Order & 0x3F) - 24; ++i)
			Format.f_AddArg(_Args.m_UInt);
		auto Output = Format.f_GetStr();
		(void)Output.f_GetLength();
	}

	// A text whose number may be large: more than four digits in a row (a code's value, or a text argument's),
	// or a hexadecimal prefix, which a text argument's number reads with letters for digits.
	bool fg_MayReadLarge(std::string const &_Text)
	{
		size_t Run = 0;
		for (size_t i = 0; i < _Text.size(); ++i)
		{
			char Unit = _Text[i];
			Run = Unit >= '0' && Unit <= '9' ? Run + 1 : 0;
			if (Run > 4 || (Unit == '0' && i + 1 < _Text.size() && (_Text[i + 1] | 0x20) == 'x'))
				return true;
		}
		return false;
	}

	mint fg_Small(mint _Value) { return _Value % 4096; }
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *_pData, size_t _Size)
{
	if (_Size < 24)
		return 0;
	CArgs Args;
	std::memcpy(&Args.m_Signed, _pData, 8);
	std::memcpy(&Args.m_Unsigned, _pData + 8, 8);
	std::memcpy(&Args.m_Int, _pData + 16, 4);
	std::memcpy(&Args.m_UInt, _pData + 20, 4);
	// The double's bits come from the two 64-bit values: any pattern, NaNs and subnormals included.
	uint64_t DoubleBits = uint64_t(Args.m_Signed) ^ (Args.m_Unsigned << 1);
	std::memcpy(&Args.m_Double, &DoubleBits, 8);
	uint8_t Order = _Size > 24 ? _pData[24] : 0;
	std::string Text(reinterpret_cast<char const *>(_pData) + 25 - (_Size == 24), _Size - 25 + (_Size == 24));
	Text = Text.c_str(); // up to the first zero byte
	// Texts for the text holders: the format text's tail in every tag.
	std::string Tail = Text.substr(Text.size() / 2);
	Args.m_Text = CStr(Tail.c_str(), EStrEncoding(Order & 3));
	std::u16string WideTail(Tail.begin(), Tail.end());
	Args.m_Wide = CWStr(WideTail.c_str());
	Args.m_Fixed = Tail.c_str();
	Args.m_pText = Tail.c_str();

	std::u16string Wide;
	for (char Unit : Text)
		Wide.push_back(char16_t(uint8_t(Unit)));

	fg_Render<CStrFixed17>(Text, Args, Order);
	fg_Render<CStrFixed64>(Text, Args, Order);
	fg_Render<CStrFixed256>(Text, Args, Order);
	fg_Render<CWStrFixed16>(Wide, Args, Order);
	fg_Render<CWStrFixed128>(Wide, Args, Order);

	if (fg_MayReadLarge(Text))
		return 0;
	Args.m_Signed = fg_Small(Args.m_Signed);
	// A width taken from the double reads its integer part; a remainder keeps NaNs, fractions and subnormals.
	Args.m_Double = std::fmod(Args.m_Double, 4096.0);
	Args.m_Unsigned = uint64_t(fg_Small(mint(Args.m_Unsigned)));
	Args.m_Int %= 4096;
	Args.m_UInt %= 4096;
	fg_Render<CStrTraits_CStr>(Text, Args, Order);
	fg_Render<CStrTraits_CStrNonTracked>(Text, Args, Order);
	fg_Render<CStrTraits_CWStr>(Wide, Args, Order);
	return 0;
}
