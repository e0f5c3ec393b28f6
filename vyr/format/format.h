#pragma once
// TCFormat: a "{}" format text with borrowed, typed arguments, rendered into a string. A call site builds
// it on its stack, adds the arguments in order and renders once:
//	NStr::TCFormat<NStr::CStrTraits_CStr> Format("Client {} connected");
//	CStr Line = Format.f_AddArg(ClientId).f_GetStr();
// The traits argument picks the output: CStrTraits_CStr, CStrTraits_CWStr, CStrTraits_CStrNonTracked (any
// dynamic string traits) or a fixed string (TCStrImp_Fixed, or TCTCStrTraits over one), which never
// allocates and cuts at its capacity. Up to 16 arguments and 64 words of holders need no heap at all.
//
// Grammar: "{{" writes "{"; "{" and a line feed writes CR LF; "{n}" takes argument n, "{*n}" the argument
// whose index argument n holds, "{}" the next one; codes follow the index and a comma ("{0,sj4,sf0}").
// Bad placeholders write "###format var out of range###" or "###format var parse error###"; unknown codes
// write "| format specifier unknown (XX) |". Formatting never raises over a format text.

#include "vyr/exception/exception.h"
#include "vyr/format/format_holder.h"
#include "vyr/format/format_options.h"
#include "vyr/format/format_output.h"
#include "vyr/str/parse_int.h"

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace NVyr::NStr
{
	// What f_AddArg accepts: a variable (the holder keeps its address), a C string (the holder keeps the text
	// pointer), or a value wrapped in CStrFormatUInt64ByValue.
	template <typename t_CArg>
	concept CStrFormatBorrowable = std::is_lvalue_reference_v<t_CArg> ||(std::is_pointer_v<std::remove_cvref_t<t_CArg>> &&CStrFormatCharUnit<std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<t_CArg>>>>) || std::is_same_v<std::remove_cvref_t<t_CArg>, CStrFormatUInt64ByValue>;

	template <typename t_CTraits>
	class TCFormat
	{
	public:
		using COutputPolicy = typename TCFormatOutputSelect<t_CTraits>::CType;
		using COutput = typename COutputPolicy::COutput;
		using CUnit = typename COutputPolicy::CUnit;
		using CAllocator = typename COutputPolicy::CAllocator;
		using CHolder = TICStrFormatType<TCFormat>;
		using COptions = TCStrFormatOptions<CUnit>;
		using CSpecCode = TCStrFormatSpecCode<CUnit>;
		using CSpec = TCStrFormatSpec<CUnit>;
		static constexpr uint32_t mc_nInlineArgs = 16;
		static constexpr uint32_t mc_nArenaWords = 64;
		// Slot word flags: the holder's block is freed to the heap; the holder's f_Destroy is called.
		static constexpr uint64_t mc_SlotHeap = 1;
		static constexpr uint64_t mc_SlotDestroy = 2;

		// The text is borrowed, not copied; _Tag is its EStrEncoding.
		explicit TCFormat(CUnit const *_pFormat, EStrEncoding _Tag = EStrEncoding_CodePoint) noexcept
			: m_pFormat(_pFormat)
			, m_FormatEncoding(_Tag)
		{
		}
		// A text taken from a string keeps the string's tag; the string must outlive the object.
		template <typename t_CStrTraits>
		requires std::is_same_v<typename TCStr<t_CStrTraits>::CUnit, CUnit>
		explicit TCFormat(TCStr<t_CStrTraits> const &_Format) noexcept
			: m_pFormat(_Format.f_GetStr())
			, m_FormatEncoding(_Format.f_GetEncoding())
		{
		}
		// One argument followed by CR LF (crash messages).
		TCFormat() noexcept
			requires std::is_same_v<t_CTraits, CStrTraits_CStrNonTracked>
			: m_pFormat("{}\r\n")
		{
		}
		// Without holders to destroy or free and without spilled slots there is nothing to do.
		~TCFormat()
		{
			if (m_SlotFlags || m_pSpillArgs) [[unlikely]]
				fp_Destroy();
		}
		TCFormat(TCFormat const &) = delete;
		TCFormat &operator=(TCFormat const &) = delete;

		// Adds one argument. Arguments are borrowed until rendering, so temporaries do not compile (C strings,
		// whose holder keeps the text pointer itself, and CStrFormatUInt64ByValue excepted).
		template <typename t_CArg>
		requires CStrFormatBorrowable<t_CArg>
			TCFormat &f_AddArg(t_CArg &&_Arg);

		// Renders into a new string (the sequential index restarts at 0).
		[[nodiscard]] COutput f_GetStr();
		// A second name for f_GetStr, for code built on the library that calls it so.
		[[nodiscard]] COutput f_ToStr() { return f_GetStr(); }
		// Renders into _Output, replacing its content; an exception leaves it empty.
		COutput &f_RenderInto(COutput &_Output);
		// Renders _pFormat into _Output, replacing its content. Callers set the sequential index to 0 first.
		void f_Format(CUnit const *_pFormat, uint32_t _Tag, COutput &_Output);
		// Renders after the output's present text, reconciling the tags of text and output first.
		void f_FormatAppend(CUnit const *_pFormat, uint32_t _Tag, COutput &_Output);
		// Records one holder: its address with the mc_Slot flags.
		inline void f_PushArg(CHolder *_pHolder, uint64_t _Flags);

		// For the holders
		// The holder of argument _Index, or null when there is none.
		[[nodiscard]] CHolder *f_GetHolder(mint _Index) const noexcept
		{
			if (_Index < 0 || uint64_t(_Index) >= m_ArgCount)
				return nullptr;
			return reinterpret_cast<CHolder *>(m_pArgs[_Index] & ~uint64_t(3));
		}
		// The index a placeholder without one takes; advances.
		mint f_TakeNextArg() noexcept { return m_NextArg++; }
		// A code's value: "*n" reads argument n, "*" the next argument (the default when it is missing);
		// otherwise the decimal digits there, 0 when there are none. The cursor does not move.
		[[nodiscard, gnu::always_inline]] static mint fs_GetSpecNumber(CUnit const *_pValue, TCFormat &_Format, mint _Default)
		{
			if (*_pValue == CUnit('*'))
				return fsp_GetSpecReference(_pValue + 1, _Format, _Default);
			return mint(fg_ParseDigits<uint64_t>(_pValue));
		}
		// Writes "| format specifier unknown (", the code's letters and ") |".
		static void fs_WriteUnknownSpec(CSpecCode const &_Code, COutput &_Output, mint &_Length);
		// Writes 8-bit text unit by unit, each while it fits.
		static void fs_AppendText(COutput &_Output, mint &_Length, char const *_pText, mint _MaxCount = INT64_MAX);

	private:
		// fs_GetSpecNumber after a "*": the argument the digits there name, or the next one.
		static mint fsp_GetSpecReference(CUnit const *_pCursor, TCFormat &_Format, mint _Default);
		template <typename t_CHolder, typename t_CInit>
		[[gnu::always_inline]] inline void fp_AddHolder(uint64_t _Flags, t_CInit const &_Init);
		template <typename t_CHolder, typename t_CInit>
		[[gnu::noinline]] void fp_AddHolderSlow(uint64_t _Flags, t_CInit const &_Init);
		mint fp_Render(CUnit const *_pFormat, COutput &_Output, mint _Length);
		// The text "{}" (_pFormat): its argument without the renderer; kept out of line, so that the render
		// step's callers stay small.
		[[gnu::noinline]] mint fp_FormatLone(CUnit const *_pFormat, COutput &_Output, mint _Length);
		[[gnu::always_inline]] inline mint fp_FormatLoneInline(CUnit const *_pFormat, COutput &_Output, mint _Length);
		[[gnu::always_inline]] inline void fp_FormatArg(mint _Index, COutput &_Output, mint &_Length, CSpec const &_Spec);
		void fp_Destroy() noexcept;
		[[gnu::noinline]] void fp_GrowSpill();

		// Layout: see the static_asserts below the class.
		uint64_t m_ArgCount = 0;
		mint m_NextArg = 0;
		uint64_t *m_pArgs = m_InlineArgs;
		CUnit const *m_pFormat;
		uint32_t m_FormatEncoding = EStrEncoding_CodePoint;
		uint64_t m_InlineArgs[mc_nInlineArgs];
		// Slot words from the 17th argument on: {capacity, length, slots...} on the instance's heap.
		uint64_t *m_pSpillArgs = nullptr;
		uint64_t m_Arena[mc_nArenaWords];
		uint32_t m_ArenaUsed = 0;
		// The mc_Slot flags of all slots together: without any, the destructor has nothing to visit.
		uint32_t m_SlotFlags = 0;

		template <typename t_CFormatTraits>
		friend struct TCFormatLayout;
	};

	template <typename t_CFormatTraits>
	struct TCFormatLayout
	{
		using CFormat = TCFormat<t_CFormatTraits>;
		static_assert(offsetof(CFormat, m_ArgCount) == 0);
		static_assert(offsetof(CFormat, m_NextArg) == 8);
		static_assert(offsetof(CFormat, m_pArgs) == 16);
		static_assert(offsetof(CFormat, m_pFormat) == 24);
		static_assert(offsetof(CFormat, m_FormatEncoding) == 32);
		static_assert(offsetof(CFormat, m_InlineArgs) == 40);
		static_assert(offsetof(CFormat, m_pSpillArgs) == 168);
		static_assert(offsetof(CFormat, m_Arena) == 176);
		static_assert(offsetof(CFormat, m_ArenaUsed) == 688);
		static_assert(offsetof(CFormat, m_SlotFlags) == 692 && sizeof(CFormat) == 696);
		static constexpr bool mc_bChecked = true;
	};
}

#include "vyr/format/format_body.h"
#include "vyr/format/format_integer.h"
#include "vyr/format/format_text.h"
#include "vyr/format/format_float.h"

namespace NVyr::NStr
{
	static_assert(TCFormatLayout<CStrTraits_CStr>::mc_bChecked && TCFormatLayout<CStrFixed256>::mc_bChecked);
	// Holders take three arena words (interface, a reserved word, the value), C-string holders four.
	static_assert(sizeof(TCStrFormatType<TCFormat<CStrTraits_CStr>, int32_t>) == 24);
	static_assert(sizeof(TCStrFormatType<TCFormat<CStrTraits_CStr>, CStr>) == 24);
	static_assert(sizeof(TCStrFormatType<TCFormat<CStrFixed256>, CStrFormatUInt64ByValue>) == 24);
	static_assert(sizeof(TCStrFormatType<TCFormat<CStrTraits_CStr>, char const *>) == 32);
	static_assert(sizeof(TCStrFormatType<TCFormat<CStrTraits_CStr>, double>) == 24);
}
