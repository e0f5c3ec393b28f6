#pragma once
// TCAsyncResult: the outcome of a call to another actor: a value or the exception that stands for it.

#include "vyr/exception/exception.h"

#include <exception>

namespace NVyr::NConcurrency
{
	template <typename t_CValue>
	class TCAsyncResult;

	template <>
	class TCAsyncResult<void>
	{
	public:
		// Raises the stored exception again; else returns when the result was set; else raises CException
		// "No result specified".
		void f_Get() const
		{
			if (m_pException)
				std::rethrow_exception(m_pException);
			if (!m_bResultSet)
				DVyrThrow(NException::CException, "No result specified");
		}

		void f_SetResult() noexcept { m_bResultSet = 1; }
		void f_SetException(std::exception_ptr _pException) noexcept { m_pException = std::move(_pException); }
		[[nodiscard]] bool f_HasException() const noexcept { return m_pException != nullptr; }
		[[nodiscard]] bool f_IsSet() const noexcept { return m_bResultSet != 0; }

	private:
		std::exception_ptr m_pException;
		uint32_t m_bResultSet = 0;
	};
}
