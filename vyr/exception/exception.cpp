#include "vyr/exception/exception.h"

#include "platform/back_trace.h"
#include "vyr/mem/allocator.h"

#include <cstring>
#include <new>

namespace NVyr::NException
{
	namespace
	{
		constexpr uint32_t mc_EncodingCodePoint = 1;

		char const *fg_OrDefault(char const *_pText, char const *_pDefault) noexcept { return _pText ? _pText : _pDefault; }

		// Records being given memory on this thread. When a heap fails, it raises CExceptionMemory, whose own
		// record asks the exhausted heap again: the second nested record goes without, so the chain ends.
		thread_local uint32_t t_nAllocatingRecords = 0;

		struct CAllocatingRecord
		{
			CAllocatingRecord() noexcept { ++t_nAllocatingRecords; }
			~CAllocatingRecord() { --t_nAllocatingRecords; }
			CAllocatingRecord(CAllocatingRecord const &) = delete;
			CAllocatingRecord &operator=(CAllocatingRecord const &) = delete;
		};

		// Memory for a part of a record, or null for a record raised by a heap that could not serve the first.
		template <typename t_CAllocator>
		void *fg_AllocRecordPart(size_t _Size)
		{
			CAllocatingRecord Scope;
			if (t_nAllocatingRecords == 1)
				return t_CAllocator::fs_Alloc(_Size);
			if (t_nAllocatingRecords > 2)
				return nullptr;
			try
			{
				return t_CAllocator::fs_Alloc(_Size);
			}
			catch (CExceptionMemory const &)
			{
				return nullptr;
			}
		}

		template <typename t_CAllocator>
		CExceptionBackTrace *fg_NewBackTrace()
		{
			return static_cast<CExceptionBackTrace *>(fg_AllocRecordPart<t_CAllocator>(sizeof(CExceptionBackTrace)));
		}

		template <typename t_CAllocator>
		CExceptionBackTrace *fg_CopyBackTrace(CExceptionBackTrace const *_pBackTrace)
		{
			if (!_pBackTrace)
				return nullptr;
			CExceptionBackTrace *pCopy = fg_NewBackTrace<t_CAllocator>();
			if (pCopy)
				std::memcpy(pCopy, _pBackTrace, sizeof(CExceptionBackTrace));
			return pCopy;
		}

		template <typename t_CAllocator>
		char *fg_CopyText(char const *_pText, size_t _Length)
		{
			char *pCopy = static_cast<char *>(fg_AllocRecordPart<t_CAllocator>(_Length + 1));
			if (pCopy)
				std::memcpy(pCopy, _pText, _Length + 1);
			return pCopy;
		}
	}

	CExceptionBase::CExceptionBase(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, char const *_pMessage)
		: m_pClassName(fg_OrDefault(_pClassName, "CExceptionBase"))
		, m_pFile(fg_OrDefault(_pFile, "Unknown"))
		, m_pFunction(fg_OrDefault(_pFunction, "Unknown"))
		, m_Line(_Line)
	{
		m_InlineMessage[0] = 0;
		// Captured here so that this constructor is the first frame of the trace.
		m_pBackTrace = fg_NewBackTrace<NMem::CAllocator_Heap>();
		if (m_pBackTrace)
			m_pBackTrace->m_nAddresses = NPlatform::fg_CaptureStackBackTrace(m_pBackTrace->m_Addresses, CExceptionBackTrace::mc_MaxAddresses);

		char const *pMessage = fg_OrDefault(_pMessage, "");
		size_t Length = std::strlen(pMessage);
		if (Length < mc_InlineMessageSize)
		{
			fp_SetMessageInline(pMessage, Length, mc_EncodingCodePoint);
			return;
		}
		try
		{
			m_pMessageStr = fg_CopyText<NMem::CAllocator_Heap>(pMessage, Length);
		}
		catch (...)
		{
			fp_Clear();
			throw;
		}
	}

	CExceptionBase::CExceptionBase(CExceptionBase const &_Other)
		: m_Marker(_Other.m_Marker)
		, m_pClassName(_Other.m_pClassName)
		, m_pFile(_Other.m_pFile)
		, m_pFunction(_Other.m_pFunction)
		, m_Line(_Other.m_Line)
	{
		m_InlineMessage[0] = 0;
		try
		{
			if (_Other.m_pMessageStr)
				m_pMessageStr = fg_CopyText<NMem::CAllocator_Heap>(_Other.m_pMessageStr, std::strlen(_Other.m_pMessageStr));
			else if (_Other.m_pMessageStrNonTracked)
			{
				m_pMessageStrNonTracked = fg_CopyText<NMem::CAllocator_NonTrackedHeap>(
					_Other.m_pMessageStrNonTracked, std::strlen(_Other.m_pMessageStrNonTracked));
			}
			else
				fp_SetMessageInline(_Other.m_InlineMessage, strnlen(_Other.m_InlineMessage, mc_InlineMessageSize - 1), _Other.m_Encoding);

			if (_Other.m_pBackTrace)
				m_pBackTrace = fs_CopyBackTrace(_Other.m_pBackTrace);
			else if (_Other.m_pBackTraceNonTracked)
				m_pBackTraceNonTracked = fs_CopyBackTraceNonTracked(_Other.m_pBackTraceNonTracked);
		}
		catch (...)
		{
			fp_Clear();
			throw;
		}
	}

	CExceptionBase::~CExceptionBase() { fp_Clear(); }

	char const *CExceptionBase::f_GetMessageText() const noexcept
	{
		if (m_pMessageStr)
			return m_pMessageStr;
		if (m_pMessageStrNonTracked)
			return m_pMessageStrNonTracked;
		return m_InlineMessage;
	}

	CExceptionBackTrace const *CExceptionBase::f_GetBackTrace() const noexcept { return m_pBackTrace ? m_pBackTrace : m_pBackTraceNonTracked; }

	CExceptionBackTrace *CExceptionBase::fs_CopyBackTrace(CExceptionBackTrace const *_pBackTrace)
	{
		return fg_CopyBackTrace<NMem::CAllocator_Heap>(_pBackTrace);
	}

	CExceptionBackTrace *CExceptionBase::fs_CopyBackTraceNonTracked(CExceptionBackTrace const *_pBackTrace)
	{
		return fg_CopyBackTrace<NMem::CAllocator_NonTrackedHeap>(_pBackTrace);
	}

	// Not inlined: the trace starts at this function's caller, the constructor.
	[[gnu::noinline]] void CExceptionBase::fp_InitMessageAndBackTrace(char const *_pText, uint32_t _Encoding)
	{
		fp_ClearBackTraceNonTracked();
		m_pBackTraceNonTracked = fg_NewBackTrace<NMem::CAllocator_NonTrackedHeap>();
		if (m_pBackTraceNonTracked)
		{
			m_pBackTraceNonTracked->m_nAddresses =
				NPlatform::fg_CaptureStackBackTrace(m_pBackTraceNonTracked->m_Addresses, CExceptionBackTrace::mc_MaxAddresses, 1);
		}

		char const *pText = fg_OrDefault(_pText, "");
		size_t Length = std::strlen(pText);
		if (Length < mc_InlineMessageSize)
		{
			fp_SetMessageInline(pText, Length, _Encoding);
			return;
		}
		fp_ClearMessageStrNonTracked();
		m_pMessageStrNonTracked = fg_CopyText<NMem::CAllocator_NonTrackedHeap>(pText, Length);
		m_InlineMessage[0] = 0;
	}

	void CExceptionBase::fp_SetMessageInline(char const *_pText, size_t _Length, uint32_t _Encoding) noexcept
	{
		m_Encoding = _Encoding;
		std::memcpy(m_InlineMessage, _pText, _Length);
		m_InlineMessage[_Length] = 0;
	}

	void CExceptionBase::fp_ClearMessageStr() noexcept
	{
		if (m_pMessageStr)
			NMem::CAllocator_Heap::fs_Free(m_pMessageStr);
		m_pMessageStr = nullptr;
	}

	void CExceptionBase::fp_ClearMessageStrNonTracked() noexcept
	{
		if (m_pMessageStrNonTracked)
			NMem::CAllocator_NonTrackedHeap::fs_Free(m_pMessageStrNonTracked);
		m_pMessageStrNonTracked = nullptr;
	}

	void CExceptionBase::fp_ClearBackTrace() noexcept
	{
		if (m_pBackTrace)
			NMem::CAllocator_Heap::fs_Free(m_pBackTrace);
		m_pBackTrace = nullptr;
	}

	void CExceptionBase::fp_ClearBackTraceNonTracked() noexcept
	{
		if (m_pBackTraceNonTracked)
			NMem::CAllocator_NonTrackedHeap::fs_Free(m_pBackTraceNonTracked);
		m_pBackTraceNonTracked = nullptr;
	}

	// The release order of the destructor: back traces first, then the message strings.
	void CExceptionBase::fp_Clear() noexcept
	{
		fp_ClearBackTraceNonTracked();
		fp_ClearBackTrace();
		fp_ClearMessageStrNonTracked();
		fp_ClearMessageStr();
	}
}
