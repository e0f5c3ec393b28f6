#include "vyr/exception/exception.h"

#include <cstdlib>
#include <cstring>

namespace NVyr::NException
{
	namespace
	{
		char const *fg_OrDefault(char const *_pText, char const *_pDefault) { return _pText ? _pText : _pDefault; }
	}

	CExceptionBase::CExceptionBase(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, char const *_pMessage)
		: m_pClassName(fg_OrDefault(_pClassName, "CExceptionBase"))
		, m_pFile(fg_OrDefault(_pFile, "Unknown"))
		, m_pFunction(fg_OrDefault(_pFunction, "Unknown"))
		, m_Line(_Line)
	{
		m_InlineMessage[0] = 0;
		if (!_pMessage)
			return;
		size_t Length = std::strlen(_pMessage);
		if (Length < mc_InlineMessageSize)
			std::memcpy(m_InlineMessage, _pMessage, Length + 1);
		else
			m_pMessageStr = strdup(_pMessage);
	}

	CExceptionBase::CExceptionBase(CExceptionBase const &_Other)
		: m_pClassName(_Other.m_pClassName)
		, m_pFile(_Other.m_pFile)
		, m_pFunction(_Other.m_pFunction)
		, m_Line(_Other.m_Line)
		, m_Encoding(_Other.m_Encoding)
	{
		std::memcpy(m_InlineMessage, _Other.m_InlineMessage, sizeof(m_InlineMessage));
		if (_Other.m_pMessageStr)
			m_pMessageStr = strdup(static_cast<char const *>(_Other.m_pMessageStr));
	}

	CExceptionBase::~CExceptionBase() { std::free(m_pMessageStr); }

	char const *CExceptionBase::f_GetMessageText() const noexcept
	{
		return m_pMessageStr ? static_cast<char const *>(m_pMessageStr) : m_InlineMessage;
	}
}
