/*
 * Instantiates the default memory stream once and holds the out-of-line raising of its position
 * error.
 */
#include "vyr/stream/binary_stream_memory.h"

namespace NVyr::NStream
{
	template class TCBinaryStreamMemory<>;

	namespace NPrivate
	{
		void fg_RaisePositionLimit()
		{
			DVyrThrow(NException::CException, "Memory stream positions are limited to 0 -> TCLimitsInt<mint>::mc_Max");
		}
	}
}
