#pragma once
// The library's exception records. Every failure inside the library is thrown as one of these
// classes; the record has a fixed 200-byte layout because the crash reporter reads it in place.
//
// Interim form: long messages are kept in a plain owned copy until the string classes exist.

#include <cstddef>
#include <cstdint>

namespace NVyr::NException
{
	class CExceptionBase
	{
	public:
		static constexpr uint32_t mc_Marker = 0xE538CB10u;
		static constexpr size_t mc_InlineMessageSize = 128;

		CExceptionBase(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, char const *_pMessage);
		CExceptionBase(CExceptionBase const &_Other);
		CExceptionBase &operator=(CExceptionBase const &) = delete;
		~CExceptionBase();

		[[nodiscard]] char const *f_GetClassName() const noexcept { return m_pClassName; }
		[[nodiscard]] char const *f_GetFile() const noexcept { return m_pFile; }
		[[nodiscard]] char const *f_GetFunction() const noexcept { return m_pFunction; }
		[[nodiscard]] uint32_t f_GetLine() const noexcept { return m_Line; }
		// The message as a NUL-terminated 8-bit text owned by the record.
		[[nodiscard]] char const *f_GetMessageText() const noexcept;

	private:
		uint32_t m_Marker = mc_Marker;
		char const *m_pClassName;
		char const *m_pFile;
		char const *m_pFunction;
		uint32_t m_Line;
		char m_InlineMessage[mc_InlineMessageSize];
		uint32_t m_Encoding = 1;
		void *m_pMessageStr = nullptr;
		void *m_pMessageStrNonTracked = nullptr;
		void *m_pBackTrace = nullptr;
		void *m_pBackTraceNonTracked = nullptr;
	};

	struct CNormalExceptionTag
	{
	};

	template <typename t_CTag>
	class TCException : public CExceptionBase
	{
	public:
		TCException(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, char const *_pMessage)
			: CExceptionBase(_pClassName, _pFile, _Line, _pFunction, _pMessage)
		{
		}
		TCException(char const *_pFile, uint32_t _Line, char const *_pFunction, char const *_pMessage)
			: CExceptionBase("CException", _pFile, _Line, _pFunction, _pMessage)
		{
		}
	};

	using CException = TCException<CNormalExceptionTag>;

#define DVyrDeclareException(d_Name, d_Base)                                                                   \
	class d_Name : public d_Base                                                                               \
	{                                                                                                          \
	public:                                                                                                    \
		d_Name(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction,            \
			   char const *_pMessage)                                                                          \
			: d_Base(_pClassName, _pFile, _Line, _pFunction, _pMessage)                                        \
		{                                                                                                      \
		}                                                                                                      \
		d_Name(char const *_pFile, uint32_t _Line, char const *_pFunction, char const *_pMessage)              \
			: d_Base(#d_Name, _pFile, _Line, _pFunction, _pMessage)                                            \
		{                                                                                                      \
		}                                                                                                      \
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

// Raises d_Class with the throw site's file, line and function.
#define VYR_THROW(d_Class, d_Message) throw d_Class(__FILE__, __LINE__, __PRETTY_FUNCTION__, d_Message)
