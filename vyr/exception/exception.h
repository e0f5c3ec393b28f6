#pragma once
// The library's exception records. Every failure inside the library is thrown as one of these classes; the
// record has a fixed 200-byte layout because the crash reporter finds it in a failing process by its marker
// and reads its fields in place. Raise with DVyrThrow(Class, "message").

#include "vyr/exception/signature_text.h"
#include "vyr/str/str_traits.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace NVyr::NStr
{
	template <typename t_CTraits, size_t t_Size>
	class TCStrImp_Fixed;
}

namespace NVyr::NException
{
	// Return addresses of the constructing thread, innermost first; the record's constructor is the first.
	struct CExceptionBackTrace
	{
		static constexpr size_t mc_MaxAddresses = 128;

		uint64_t m_Addresses[mc_MaxAddresses];
		uint64_t m_nAddresses; // how many of m_Addresses were captured
	};
	static_assert(sizeof(CExceptionBackTrace) == 1032);

	class CExceptionBase
	{
	public:
		using CStr = NStr::TCStr<NStr::CStrTraits_CStr>;
		using CStrNonTracked = NStr::TCStr<NStr::CStrTraits_CStrNonTracked>;

		static constexpr uint32_t mc_Marker = 0xE538CB10u;
		static constexpr size_t mc_InlineMessageSize = 128; // 127 bytes and the terminator

		// Null texts read back as "CExceptionBase", "Unknown" and "Unknown". The texts are kept by pointer and
		// must outlive the record (literals). A message up to 127 bytes is kept inline, a longer one in a string.
		CExceptionBase(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, char const *_pMessage);
		// The record shares the string's block.
		CExceptionBase(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, CStr const &_Message);
		// The same on the non-tracked heap only, back trace included.
		CExceptionBase(
			char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, CStrNonTracked const &_Message);
		// A message rendered into a fixed-capacity 8-bit string: message and back trace go to the non-tracked
		// heap only, so the heaps' own failure paths raise through it. A null class name reads as the type
		// name of TCException<CNormalExceptionTag>.
		template <typename t_CTraits, size_t t_Size>
		CExceptionBase(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction,
			NStr::TCStrImp_Fixed<t_CTraits, t_Size> const &_Message)
			: CExceptionBase(_pClassName ? _pClassName : fsp_NormalExceptionTypeName(), _pFile, _Line, _pFunction)
		{
			static_assert(sizeof(typename NStr::TCStrImp_Fixed<t_CTraits, t_Size>::CUnit) == 1);
			fp_InitMessageAndBackTrace(_Message.f_GetStr(), uint32_t(_Message.f_GetEncoding()));
		}
		// Copies own their message object and back trace in the same heaps as the source's.
		CExceptionBase(CExceptionBase const &_Other);
		CExceptionBase &operator=(CExceptionBase const &) = delete;
		~CExceptionBase();

		[[nodiscard]] char const *f_GetClassName() const noexcept { return m_pClassName; }
		[[nodiscard]] char const *f_GetFile() const noexcept { return m_pFile; }
		[[nodiscard]] char const *f_GetFunction() const noexcept { return m_pFunction; }
		[[nodiscard]] uint32_t f_GetLine() const noexcept { return m_Line; }
		// The message as a string of the default heap, or of the non-tracked heap (for the crash reporter).
		[[nodiscard]] CStr f_GetMessage() const;
		[[nodiscard]] CStrNonTracked f_GetMessageNonTracked() const;
		// The message as a NUL-terminated 8-bit text owned by the record, without copying.
		[[nodiscard]] char const *f_GetMessageText() const noexcept;
		// The back trace captured when the record was built, or null when none could be kept.
		[[nodiscard]] CExceptionBackTrace const *f_GetBackTrace() const noexcept;

		// A new whole copy of a back trace on the default heap, or on the non-tracked heap.
		[[nodiscard]] static CExceptionBackTrace *fs_CopyBackTrace(CExceptionBackTrace const *_pBackTrace);
		[[nodiscard]] static CExceptionBackTrace *fs_CopyBackTraceNonTracked(CExceptionBackTrace const *_pBackTrace);

	private:
		friend struct CExceptionBaseLayout;
		friend struct CExceptionBaseTestAccess;

		// The texts with their defaults, an empty inline message and nothing owned yet.
		CExceptionBase(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction) noexcept;
		// Captures a back trace into a fresh non-tracked buffer and stores the message inline or in a non-tracked
		// string: never touches the default heap, so the heaps can raise through it.
		void fp_InitMessageAndBackTrace(char const *_pText, uint32_t _Encoding);
		[[nodiscard]] static char const *fsp_NormalExceptionTypeName() noexcept;
		void fp_SetMessageInline(char const *_pText, size_t _Length, uint32_t _Encoding) noexcept;
		// Stores a new string object of the given heap that shares the message's block.
		template <typename t_CAllocator, typename t_CStr>
		void fp_SetMessageStr(t_CStr *&_pMessageStr, t_CStr const &_Message);
		void fp_ClearMessageStr() noexcept;
		void fp_ClearMessageStrNonTracked() noexcept;
		void fp_ClearBackTrace() noexcept;
		void fp_ClearBackTraceNonTracked() noexcept;
		void fp_Clear() noexcept;

		uint32_t m_Marker = mc_Marker;
		char const *m_pClassName;
		char const *m_pFile;
		char const *m_pFunction;
		uint32_t m_Line;
		char m_InlineMessage[mc_InlineMessageSize];
		uint32_t m_Encoding = 1;
		CStr *m_pMessageStr = nullptr;
		CStrNonTracked *m_pMessageStrNonTracked = nullptr;
		CExceptionBackTrace *m_pBackTrace = nullptr;
		CExceptionBackTrace *m_pBackTraceNonTracked = nullptr;
	};

	struct CNormalExceptionTag
	{
	};

	// The message forms every exception class takes: a text, or a string of either heap.
#define DVyrExceptionConstructors(d_Name, d_Base, d_ClassName, d_MessageType) \
	d_Name(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, \
		d_MessageType _Message) \
		: d_Base(_pClassName, _pFile, _Line, _pFunction, _Message) \
	{ \
	} \
	d_Name(char const *_pFile, uint32_t _Line, char const *_pFunction, d_MessageType _Message) \
		: d_Base(d_ClassName, _pFile, _Line, _pFunction, _Message) \
	{ \
	}

#define DVyrExceptionAllConstructors(d_Name, d_Base, d_ClassName) \
	template <typename t_CFixedTraits, size_t t_FixedSize> \
	d_Name(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, \
		::NVyr::NStr::TCStrImp_Fixed<t_CFixedTraits, t_FixedSize> const &_Message) \
		: d_Base(_pClassName, _pFile, _Line, _pFunction, _Message) \
	{ \
	} \
	template <typename t_CFixedTraits, size_t t_FixedSize> \
	d_Name(char const *_pFile, uint32_t _Line, char const *_pFunction, \
		::NVyr::NStr::TCStrImp_Fixed<t_CFixedTraits, t_FixedSize> const &_Message) \
		: d_Base(d_ClassName, _pFile, _Line, _pFunction, _Message) \
	{ \
	} \
	DVyrExceptionConstructors(d_Name, d_Base, d_ClassName, char const *) \
		DVyrExceptionConstructors(d_Name, d_Base, d_ClassName, ::NVyr::NException::CExceptionBase::CStr const &) \
			DVyrExceptionConstructors(d_Name, d_Base, d_ClassName, ::NVyr::NException::CExceptionBase::CStrNonTracked const &)

	template <typename t_CTag>
	class TCException : public CExceptionBase
	{
	public:
		DVyrExceptionAllConstructors(TCException, CExceptionBase, "CException")
	};

	using CException = TCException<CNormalExceptionTag>;

	// A concrete exception class: the short constructor stores the class's own name.
#define DVyrDeclareException(d_Name, d_Base) \
	class d_Name : public d_Base \
	{ \
	public: \
		DVyrExceptionAllConstructors(d_Name, d_Base, #d_Name) \
	}

	DVyrDeclareException(CExceptionMemory, CException);
	DVyrDeclareException(CExceptionBadFunctionCall, CException);
	DVyrDeclareException(CExceptionSystemImplementation, CException);
}

namespace NVyr::NFile
{
	using NException::CException;
	DVyrDeclareException(CExceptionFile, CException);
}

namespace NVyr::NConcurrency
{
	using NException::CException;
	DVyrDeclareException(CExceptionActorDeleted, CException);
}

namespace NVyr::NContainer
{
	using NException::CException;
	DVyrDeclareException(CExceptionList, CException);
	DVyrDeclareException(CExceptionListBoundCheck, CExceptionList);
}

// Raises d_Class with the throw site's file, line and qualified function name.
#define DVyrThrow(d_Class, d_Message) throw d_Class(__FILE__, __LINE__, DVyrFunctionName, d_Message)

namespace NVyr::NException
{
	// The crash reporter reads records at these offsets.
	struct CExceptionBaseLayout
	{
		static_assert(std::is_standard_layout_v<CExceptionBase>);
		static_assert(offsetof(CExceptionBase, m_Marker) == 0);
		static_assert(offsetof(CExceptionBase, m_pClassName) == 8);
		static_assert(offsetof(CExceptionBase, m_pFile) == 16);
		static_assert(offsetof(CExceptionBase, m_pFunction) == 24);
		static_assert(offsetof(CExceptionBase, m_Line) == 32);
		static_assert(offsetof(CExceptionBase, m_InlineMessage) == 36);
		static_assert(offsetof(CExceptionBase, m_Encoding) == 164);
		static_assert(offsetof(CExceptionBase, m_pMessageStr) == 168);
		static_assert(offsetof(CExceptionBase, m_pMessageStrNonTracked) == 176);
		static_assert(offsetof(CExceptionBase, m_pBackTrace) == 184);
		static_assert(offsetof(CExceptionBase, m_pBackTraceNonTracked) == 192);
		static_assert(sizeof(CExceptionBase) == 200);
	};
	static_assert(sizeof(CException) == 200 && sizeof(CExceptionMemory) == 200 && sizeof(CExceptionBadFunctionCall) == 200);
	static_assert(sizeof(CExceptionSystemImplementation) == 200 && sizeof(NContainer::CExceptionListBoundCheck) == 200);
	static_assert(sizeof(NFile::CExceptionFile) == 200 && sizeof(NConcurrency::CExceptionActorDeleted) == 200);
}
