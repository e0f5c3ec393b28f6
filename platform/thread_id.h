#pragma once
// The calling thread's kernel id, the identity that locks record as their owner.
// Cached per thread so that asking costs one TLS load; a forked child asks the kernel again.

#include <cstdint>

namespace NVyr::NPlatform
{
	// Never 0, so 0 can mean "no thread".
	[[nodiscard]] inline uint32_t fg_CurrentThreadId() noexcept;
}

namespace NVyr::NPlatform::NPrivate
{
	extern constinit thread_local uint32_t t_CachedThreadId __attribute__((tls_model("initial-exec")));
	[[nodiscard]] uint32_t fg_FetchThreadId() noexcept;
}

namespace NVyr::NPlatform
{
	inline uint32_t fg_CurrentThreadId() noexcept
	{
		uint32_t Id = NPrivate::t_CachedThreadId;
		if (Id) [[likely]]
			return Id;
		return NPrivate::fg_FetchThreadId();
	}
}
