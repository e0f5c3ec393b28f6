#include "vyr/exception/exception.h"
#include "vyr/exception/type_name.h"

#include "platform/back_trace.h"
#include "vyr/mem/allocator.h"
#include "vyr/str/str.h"

#include <cstring>
#include <new>

namespace NVyr::NException
{
	namespace
	{
		using CStr = CExceptionBase::CStr;
		using CStrNonTracked = CExceptionBase::CStrNonTracked;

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

		// Destroys a part of a record, frees it to its heap and nulls the pointer.
		template <typename t_CAllocator, typename t_CPart>
		void fg_DeleteRecordPart(t_CPart *&_pPart) noexcept
		{
			if (!_pPart)
				return;
			_pPart->~t_CPart();
			t_CAllocator::fs_Free(_pPart);
			_pPart = nullptr;
		}

		// A new string object of the record's that shares the block of the given string.
		template <typename t_CAllocator, typename t_CStr>
		t_CStr *fg_NewMessageStr(t_CStr const &_Message)
		{
			void *pMemory = fg_AllocRecordPart<t_CAllocator>(sizeof(t_CStr));
			return pMemory ? new (pMemory) t_CStr(_Message) : nullptr;
		}

		template <typename t_CAllocator>
		CExceptionBackTrace *fg_NewBackTrace()
		{
			return static_cast<CExceptionBackTrace *>(fg_AllocRecordPart<t_CAllocator>(sizeof(CExceptionBackTrace)));
		}

		// Inlined into the caller, so that the caller (a constructor) is the first frame of the trace.
		template <typename t_CAllocator>
		[[gnu::always_inline]] inline CExceptionBackTrace *fg_CaptureNewBackTrace()
		{
			CExceptionBackTrace *pBackTrace = fg_NewBackTrace<t_CAllocator>();
			if (pBackTrace)
				pBackTrace->m_nAddresses = NPlatform::fg_CaptureStackBackTrace(pBackTrace->m_Addresses, CExceptionBackTrace::mc_MaxAddresses);
			return pBackTrace;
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
	}

	// Without memory for the string object (a record raised by an exhausted heap) the text's start stays inline.
	template <typename t_CAllocator, typename t_CStr>
	void CExceptionBase::fp_SetMessageStr(t_CStr *&_pMessageStr, t_CStr const &_Message)
	{
		_pMessageStr = fg_NewMessageStr<t_CAllocator>(_Message);
		if (_pMessageStr)
			m_InlineMessage[0] = 0;
		else
			fp_SetMessageInline(_Message.f_GetStr(), strnlen(_Message.f_GetStr(), mc_InlineMessageSize - 1), _Message.f_GetEncoding());
	}

	// Every constructor delegates here first: once this one has run, a throw from the caller's body runs the
	// destructor, which releases what the body acquired so far.
	CExceptionBase::CExceptionBase(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction) noexcept
		: m_pClassName(fg_OrDefault(_pClassName, "CExceptionBase"))
		, m_pFile(fg_OrDefault(_pFile, "Unknown"))
		, m_pFunction(fg_OrDefault(_pFunction, "Unknown"))
		, m_Line(_Line)
	{
		m_InlineMessage[0] = 0;
	}

	CExceptionBase::CExceptionBase(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, char const *_pMessage)
		: CExceptionBase(_pClassName, _pFile, _Line, _pFunction)
	{
		m_pBackTrace = fg_CaptureNewBackTrace<NMem::CAllocator_Heap>();
		char const *pMessage = fg_OrDefault(_pMessage, "");
		size_t Length = std::strlen(pMessage);
		if (Length < mc_InlineMessageSize)
			fp_SetMessageInline(pMessage, Length, NStr::EStrEncoding_CodePoint);
		else
			fp_SetMessageStr<NMem::CAllocator_Heap>(m_pMessageStr, CStr(pMessage, NStr::EStrEncoding_CodePoint));
	}

	CExceptionBase::CExceptionBase(char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, CStr const &_Message)
		: CExceptionBase(_pClassName, _pFile, _Line, _pFunction)
	{
		fp_SetMessageStr<NMem::CAllocator_Heap>(m_pMessageStr, _Message);
		m_pBackTrace = fg_CaptureNewBackTrace<NMem::CAllocator_Heap>();
	}

	CExceptionBase::CExceptionBase(
		char const *_pClassName, char const *_pFile, uint32_t _Line, char const *_pFunction, CStrNonTracked const &_Message)
		: CExceptionBase(_pClassName, _pFile, _Line, _pFunction)
	{
		fp_SetMessageStr<NMem::CAllocator_NonTrackedHeap>(m_pMessageStrNonTracked, _Message);
		m_pBackTraceNonTracked = fg_CaptureNewBackTrace<NMem::CAllocator_NonTrackedHeap>();
	}

	CExceptionBase::CExceptionBase(CExceptionBase const &_Other)
		: CExceptionBase(_Other.m_pClassName, _Other.m_pFile, _Other.m_Line, _Other.m_pFunction)
	{
		if (_Other.m_pMessageStr)
			fp_SetMessageStr<NMem::CAllocator_Heap>(m_pMessageStr, *_Other.m_pMessageStr);
		else if (_Other.m_pMessageStrNonTracked)
			fp_SetMessageStr<NMem::CAllocator_NonTrackedHeap>(m_pMessageStrNonTracked, *_Other.m_pMessageStrNonTracked);
		else
			fp_SetMessageInline(_Other.m_InlineMessage, strnlen(_Other.m_InlineMessage, mc_InlineMessageSize - 1), _Other.m_Encoding);

		if (_Other.m_pBackTrace)
			m_pBackTrace = fs_CopyBackTrace(_Other.m_pBackTrace);
		else if (_Other.m_pBackTraceNonTracked)
			m_pBackTraceNonTracked = fs_CopyBackTraceNonTracked(_Other.m_pBackTraceNonTracked);
	}

	CExceptionBase::~CExceptionBase() { fp_Clear(); }

	CStr CExceptionBase::f_GetMessage() const
	{
		if (m_pMessageStr)
			return *m_pMessageStr;
		if (m_pMessageStrNonTracked)
			return CStr(*m_pMessageStrNonTracked);
		return CStr(m_InlineMessage, NStr::EStrEncoding(m_Encoding));
	}

	CStrNonTracked CExceptionBase::f_GetMessageNonTracked() const
	{
		if (m_pMessageStr)
			return CStrNonTracked(*m_pMessageStr);
		if (m_pMessageStrNonTracked)
			return *m_pMessageStrNonTracked;
		return CStrNonTracked(m_InlineMessage, NStr::EStrEncoding(m_Encoding));
	}

	char const *CExceptionBase::f_GetMessageText() const noexcept
	{
		if (m_pMessageStr)
			return m_pMessageStr->f_GetStr();
		if (m_pMessageStrNonTracked)
			return m_pMessageStrNonTracked->f_GetStr();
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
		fp_SetMessageStr<NMem::CAllocator_NonTrackedHeap>(m_pMessageStrNonTracked, CStrNonTracked(pText, NStr::EStrEncoding(_Encoding)));
	}

	char const *CExceptionBase::fsp_NormalExceptionTypeName() noexcept
	{
		return fg_GetTypeName<TCException<CNormalExceptionTag>>();
	}

	void CExceptionBase::fp_SetMessageInline(char const *_pText, size_t _Length, uint32_t _Encoding) noexcept
	{
		m_Encoding = _Encoding;
		std::memcpy(m_InlineMessage, _pText, _Length);
		m_InlineMessage[_Length] = 0;
	}

	void CExceptionBase::fp_ClearMessageStr() noexcept { fg_DeleteRecordPart<NMem::CAllocator_Heap>(m_pMessageStr); }
	void CExceptionBase::fp_ClearMessageStrNonTracked() noexcept { fg_DeleteRecordPart<NMem::CAllocator_NonTrackedHeap>(m_pMessageStrNonTracked); }
	void CExceptionBase::fp_ClearBackTrace() noexcept { fg_DeleteRecordPart<NMem::CAllocator_Heap>(m_pBackTrace); }
	void CExceptionBase::fp_ClearBackTraceNonTracked() noexcept { fg_DeleteRecordPart<NMem::CAllocator_NonTrackedHeap>(m_pBackTraceNonTracked); }

	// The release order of the destructor: back traces first, then the message strings.
	void CExceptionBase::fp_Clear() noexcept
	{
		fp_ClearBackTraceNonTracked();
		fp_ClearBackTrace();
		fp_ClearMessageStrNonTracked();
		fp_ClearMessageStr();
	}
}
