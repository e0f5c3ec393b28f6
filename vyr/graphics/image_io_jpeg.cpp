/*
 * Reads and writes JPEG through libjpeg, with its error, progress, source and destination hooks
 * replaced. The hooks find their CJpegContext through client_data. A library error or a failed
 * stream call stores its text and jumps back to the setjmp in fg_ReadJpeg or fg_WriteJpeg, which
 * returns false; the function that called it then destroys the library's structure. A read counts
 * the scans, parses the header, checks both limits and only then decodes into the image. A write
 * hands over the pixels directly or from a converted copy.
 */
#include "vyr/graphics/image_io_jpeg.h"

#include "vyr/exception/exception.h"
#include "vyr/class_registry/runtime_class_named.h"

#include <cstdio> // jpeglib.h needs FILE
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>

namespace NZOCC
{
	using namespace NVyr;
	using namespace NVyr::NGraphics;

	namespace
	{
		TRuntimeClassNamed<CImageIO_Jpeg> g_RegisterJpeg("NZOCC::CImageIO_Jpeg", "NVyr::NGraphics::CImageIO");

		constexpr size_t mc_BufferSize = 4096;
		// Upper bound for one call. The library may take fewer rows, so the loops follow its own
		// scanline counter.
		constexpr int mc_RowsPerCall = 16;

		// The library's client data: plain values only, so a long jump skips no destructor.
		struct CJpegContext
		{
			jpeg_error_mgr m_Error;
			// The library's own emit_message, to which fg_EmitMessage passes whatever it does not
			// treat as fatal.
			void (*m_pfDefaultEmit)(j_common_ptr, int);
			jpeg_progress_mgr m_Progress;
			jpeg_source_mgr m_Source;
			jpeg_destination_mgr m_Destination;
			std::jmp_buf m_Jump;
			NStream::CBinaryStream *m_pStream;
			// Set once the create call has returned; tells the owner of the library structure that
			// it must be destroyed.
			bool m_bCreated;
			// Input block of a read or output block of a write; one context serves only one of the
			// two.
			JOCTET m_Buffer[mc_BufferSize];
		};

		CJpegContext &fg_Context(j_common_ptr _pInfo) { return *static_cast<CJpegContext *>(_pInfo->client_data); }

		// Ends the operation: _pText (when not already there) becomes the thread's last error.
		[[noreturn]] void fg_Fail(CJpegContext &_Context, char const *_pText)
		{
			// A text already in the error buffer must not be formatted into itself.
			if (_pText != CImageIO::fs_ErrorBuffer())
				CImageIO::fs_Fail("%s", _pText);
			std::longjmp(_Context.m_Jump, 1);
		}

		[[noreturn]] void fg_FailWithMessage(j_common_ptr _pInfo)
		{
			char Message[JMSG_LENGTH_MAX];
			(*_pInfo->err->format_message)(_pInfo, Message);
			// The text is copied to the thread's buffer before the jump abandons this frame and
			// its array.
			fg_Fail(fg_Context(_pInfo), Message);
		}

		void fg_ErrorExit(j_common_ptr _pInfo)
		{
			// Without a backing store, memory past the limit the read gave the library is this error.
			int Code = _pInfo->err->msg_code;
			// Only a decompressor is given the read's memory limit, so a compressor that runs out
			// of memory keeps the library's own message.
			if (_pInfo->is_decompressor && (Code == JERR_NO_BACKING_STORE || Code == JERR_OUT_OF_MEMORY))
			{
				CImageIO::fs_Fail("JPEG decoder needs more memory than the read limit of %llu bytes leaves",
					(unsigned long long)CImageIO::fs_GetByteLimit());
				fg_Fail(fg_Context(_pInfo), CImageIO::fs_ErrorBuffer());
			}
			fg_FailWithMessage(_pInfo);
		}

		// Warnings that a decode goes on after are kept as the thread's last text.
		void fg_OutputMessage(j_common_ptr _pInfo)
		{
			char Message[JMSG_LENGTH_MAX];
			(*_pInfo->err->format_message)(_pInfo, Message);
			// Used only to store the text; the false is ignored. The library's default
			// emit_message comes here for an image's first warning, not for each later one.
			CImageIO::fs_Fail("%s", Message);
		}

		// Data that ends inside the entropy-coded segment is a failure, not grey rows.
		void fg_EmitMessage(j_common_ptr _pInfo, int _Level)
		{
			// Negative levels are warnings, the rest trace messages. JWRN_HIT_MARKER means that a
			// marker turned up where coded data was still expected.
			if (_Level < 0 && (_pInfo->err->msg_code == JWRN_HIT_MARKER || _pInfo->err->msg_code == JWRN_JPEG_EOF))
				fg_FailWithMessage(_pInfo);
			fg_Context(_pInfo).m_pfDefaultEmit(_pInfo, _Level);
		}

		bool fg_TooManyScans() { return CImageIO::fs_Fail("JPEG file has more than %d scans", CImageIO_Jpeg::mc_MaxScans); }

		void fg_Progress(j_common_ptr _pInfo)
		{
			// is_decompressor is tested first because the cast holds only for a decompressor. This
			// check backs up fg_HasTooManyScans, whose count stops early at bytes it cannot parse.
			if (_pInfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(_pInfo)->input_scan_number > CImageIO_Jpeg::mc_MaxScans)
			{
				fg_TooManyScans();
				fg_Fail(fg_Context(_pInfo), CImageIO::fs_ErrorBuffer());
			}
		}

		// Reads a stream's bytes from its position in blocks; the position moves on.
		class CByteReader
		{
		public:
			explicit CByteReader(NStream::CBinaryStream &_Stream)
				: m_Stream(_Stream)
				, m_Left(_Stream.f_GetLength() - _Stream.f_GetPosition())
			{
			}
			bool f_Byte(uint8_t &_oByte)
			{
				if (m_Used == m_Size && !fp_Fill())
					return false;
				_oByte = m_Buffer[m_Used++];
				return true;
			}
			// Moves past the next 0xFF byte.
			bool f_SkipPastFF()
			{
				for (;;)
				{
					if (m_Used == m_Size && !fp_Fill())
						return false;
					// Searches the rest of the block at once. Without a match the block is dropped
					// and the loop loads the next one.
					auto const *pFound = static_cast<uint8_t const *>(std::memchr(m_Buffer + m_Used, 0xFF, size_t(m_Size - m_Used)));
					if (pFound)
					{
						m_Used = mint(pFound - m_Buffer) + 1;
						return true;
					}
					m_Used = m_Size;
				}
			}
			// A skip beyond the block moves the stream's position instead of reading: with 100
			// bytes buffered, a skip of 5000 uses up those 100 and seeks over 4900. On false the
			// buffered bytes are gone, so the caller has to stop.
			bool f_Skip(mint _Count)
			{
				mint InBuffer = m_Size - m_Used;
				if (_Count <= InBuffer)
				{
					m_Used += _Count;
					return true;
				}
				_Count -= InBuffer;
				m_Used = m_Size;
				if (_Count > m_Left)
					return false;
				m_Stream.f_SetPosition(m_Stream.f_GetPosition() + _Count);
				m_Left -= _Count;
				return true;
			}

		private:
			// Overwrites the block, so it may be called only when m_Used has reached m_Size.
			bool fp_Fill()
			{
				if (m_Left <= 0)
					return false;
				m_Size = std::min<mint>(m_Left, mint(sizeof(m_Buffer)));
				m_Stream.f_ConsumeBytes(m_Buffer, m_Size);
				m_Left -= m_Size;
				m_Used = 0;
				return true;
			}

			NStream::CBinaryStream &m_Stream;
			// Bytes of the stream not yet loaded; those waiting in m_Buffer are not included.
			mint m_Left;
			// The unread bytes are those from m_Used up to m_Size. Both start at 0, so the first
			// access fills the block.
			mint m_Used = 0;
			mint m_Size = 0;
			uint8_t m_Buffer[4096];
		};

		// Counts the scans from the stream's position to the end-of-image marker without decoding them,
		// finding markers the way the library does: a file of too many scans is refused before the first is
		// decoded, not after the limit's worth. The position is kept. Bytes that do not parse end the count;
		// the decoder then says what is wrong with them.
		bool fg_HasTooManyScans(NStream::CBinaryStream &_Stream)
		{
			mint Start = _Stream.f_GetPosition();
			bool bTooMany = false;
			try
			{
				CByteReader Reader(_Stream);
				// To the next marker: in a scan's coded data 0xFF 0x00 is a data byte, and restarts belong to the scan.
				auto fNextMarker = [&](uint8_t &_oMarker) {
					uint8_t Byte;
					if (!Reader.f_SkipPastFF())
						return false;
					// A marker may be preceded by any number of 0xFF fill bytes: FF FF DA yields
					// DA.
					do
						if (!Reader.f_Byte(Byte))
							return false;
					while (Byte == 0xFF);
					_oMarker = Byte;
					return true;
				};
				int nScans = 0;
				for (uint8_t Marker; fNextMarker(Marker) && Marker != 0xD9;)
				{
					// These codes have no length field, so reading one would misinterpret the
					// bytes that follow. The loop goes straight to the next 0xFF.
					if (Marker == 0x00 || Marker == 0x01 || Marker == 0xD8 || (Marker >= 0xD0 && Marker <= 0xD7))
						continue;
					uint8_t High, Low;
					if (!Reader.f_Byte(High) || !Reader.f_Byte(Low))
						break;
					// The big-endian length counts its own two bytes: 00 0C is 12, which leaves 10
					// to skip. A value below 2 would wrap in the subtraction.
					unsigned Length = unsigned(High) << 8 | Low;
					if (Length < 2 || !Reader.f_Skip(mint(Length - 2)))
						break;
					// 0xDA starts a scan. Only its header has been skipped; the search for the
					// next marker runs over the coded data. 500 scans pass, the 501st sets the
					// flag.
					if (Marker == 0xDA && ++nScans > CImageIO_Jpeg::mc_MaxScans)
					{
						bTooMany = true;
						break;
					}
				}
			}
			catch (NException::CExceptionBase const &)
			{
			}
			// A separate try block, so that the position is put back even when the count ended in
			// an exception.
			try
			{
				_Stream.f_SetPosition(Start);
			}
			catch (NException::CExceptionBase const &)
			{
			}
			return bTooMany;
		}

		// Nothing to prepare: fg_InitContext leaves bytes_in_buffer at 0, so the library's first
		// access calls fg_FillInputBuffer.
		void fg_InitSource(j_decompress_ptr) {}
		// Bytes read ahead are not given back, so after a read the stream's position can lie
		// beyond the end of the JPEG data.
		void fg_TermSource(j_decompress_ptr) {}

		// The jump is made after fs_TryStream has returned, when no exception is being handled any
		// more. The callables passed in capture by reference and have no destructor that a jump
		// could skip.
		void fg_StreamCall(CJpegContext &_Context, auto &&_fCall)
		{
			if (!CImageIO::fs_TryStream(_fCall))
				fg_Fail(_Context, CImageIO::fs_ErrorBuffer());
		}

		boolean fg_FillInputBuffer(j_decompress_ptr _pInfo)
		{
			CJpegContext &Context = fg_Context(reinterpret_cast<j_common_ptr>(_pInfo));
			mint nBytes = 0;
			fg_StreamCall(Context, [&] {
				NStream::CBinaryStream &Stream = *Context.m_pStream;
				nBytes = std::min<mint>(Stream.f_GetLength() - Stream.f_GetPosition(), mc_BufferSize);
				if (nBytes > 0)
					Stream.f_ConsumeBytes(Context.m_Buffer, nBytes);
			});
			// The library's stdio source would supply a made-up end marker here and let the decode
			// finish; this one makes a truncated file an error.
			if (nBytes <= 0)
				fg_Fail(Context, "Premature end of JPEG file");
			Context.m_Source.next_input_byte = Context.m_Buffer;
			Context.m_Source.bytes_in_buffer = size_t(nBytes);
			return TRUE;
		}

		void fg_SkipInputData(j_decompress_ptr _pInfo, long _Count)
		{
			CJpegContext &Context = fg_Context(reinterpret_cast<j_common_ptr>(_pInfo));
			if (_Count <= 0)
				return;
			if (size_t(_Count) <= Context.m_Source.bytes_in_buffer)
			{
				Context.m_Source.next_input_byte += _Count;
				Context.m_Source.bytes_in_buffer -= size_t(_Count);
				return;
			}
			// The buffered part is dropped and the rest sought over: a skip of 6000 with 1000
			// bytes buffered moves the stream by 5000. With bytes_in_buffer at 0 the library asks
			// for a new block next.
			mint Skip = mint(_Count) - mint(Context.m_Source.bytes_in_buffer);
			Context.m_Source.bytes_in_buffer = 0;
			bool bPastEnd = false;
			fg_StreamCall(Context, [&] {
				NStream::CBinaryStream &Stream = *Context.m_pStream;
				mint Position = Stream.f_GetPosition();
				// Only noted here and raised after the call, so that no jump leaves the try block
				// inside fs_TryStream.
				bPastEnd = Skip > Stream.f_GetLength() - Position;
				if (!bPastEnd)
					Stream.f_SetPosition(Position + Skip);
			});
			if (bPastEnd)
				fg_Fail(Context, "Premature end of JPEG file");
		}

		// Also called after each full block to start the next one.
		void fg_InitDestination(j_compress_ptr _pInfo)
		{
			CJpegContext &Context = fg_Context(reinterpret_cast<j_common_ptr>(_pInfo));
			Context.m_Destination.next_output_byte = Context.m_Buffer;
			Context.m_Destination.free_in_buffer = mc_BufferSize;
		}

		boolean fg_EmptyOutputBuffer(j_compress_ptr _pInfo)
		{
			CJpegContext &Context = fg_Context(reinterpret_cast<j_common_ptr>(_pInfo));
			// The library calls this when the buffer is full and expects all of it to be written,
			// whatever free_in_buffer says at that moment.
			fg_StreamCall(Context, [&] { Context.m_pStream->f_FeedBytes(Context.m_Buffer, mint(mc_BufferSize)); });
			fg_InitDestination(_pInfo);
			return TRUE;
		}

		// Writes the last, partly filled block: with 4000 bytes free, 96 are fed. A write that
		// fails earlier does not get here, and the blocks already fed stay in the stream.
		void fg_TermDestination(j_compress_ptr _pInfo)
		{
			CJpegContext &Context = fg_Context(reinterpret_cast<j_common_ptr>(_pInfo));
			mint nUsed = mint(mc_BufferSize - Context.m_Destination.free_in_buffer);
			if (nUsed)
				fg_StreamCall(Context, [&] { Context.m_pStream->f_FeedBytes(Context.m_Buffer, nUsed); });
		}

		void fg_InitContext(CJpegContext &_Context, NStream::CBinaryStream &_Stream)
		{
			jpeg_std_error(&_Context.m_Error);
			_Context.m_Error.error_exit = fg_ErrorExit;
			_Context.m_Error.output_message = fg_OutputMessage;
			// Must be saved before the next line replaces it, or fg_EmitMessage would call itself
			// without end.
			_Context.m_pfDefaultEmit = _Context.m_Error.emit_message;
			_Context.m_Error.emit_message = fg_EmitMessage;
			_Context.m_Progress = {};
			_Context.m_Progress.progress_monitor = fg_Progress;
			_Context.m_Source = {};
			_Context.m_Source.init_source = fg_InitSource;
			_Context.m_Source.fill_input_buffer = fg_FillInputBuffer;
			_Context.m_Source.skip_input_data = fg_SkipInputData;
			_Context.m_Source.resync_to_restart = jpeg_resync_to_restart;
			_Context.m_Source.term_source = fg_TermSource;
			_Context.m_Destination = {};
			_Context.m_Destination.init_destination = fg_InitDestination;
			_Context.m_Destination.empty_output_buffer = fg_EmptyOutputBuffer;
			_Context.m_Destination.term_destination = fg_TermDestination;
			_Context.m_pStream = &_Stream;
			_Context.m_bCreated = false;
		}

		// Points _pRows at the next rows from _First, as many as one library call takes; returns their count.
		uint32_t fg_PointRows(JSAMPROW *_pRows, CImageLock const &_Lock, uint32_t _First, uint32_t _Height)
		{
			// With a height of 100 and _First at 96 this gives 4 rows. _pRows needs room for
			// mc_RowsPerCall pointers.
			uint32_t nRows = std::min<uint32_t>(_Height - _First, mc_RowsPerCall);
			for (uint32_t i = 0; i < nRows; ++i)
				_pRows[i] = _Lock.m_pPixels + size_t(_First + i) * _Lock.m_RowPitch;
			return nRows;
		}

		void fg_LimitLibraryMemory(jpeg_decompress_struct &_Info, uint64_t _Bytes)
		{
			// 0 would mean no limit.
			_Info.mem->max_memory_to_use = long(std::clamp<uint64_t>(_Bytes, 1, uint64_t(LONG_MAX)));
		}

		// Reads the header and, with an image, the pixels. Only plain values live between setjmp and the library.
		bool fg_ReadJpeg(CJpegContext &_Context, jpeg_decompress_struct &_Info, CImageMemory *_pImage)
		{
			// Errors raised in the library or its callbacks come back here with a nonzero value.
			// Clean-up is left to fg_Decompress.
			if (setjmp(_Context.m_Jump))
				return false;
			// Set before the create call, which already reports its errors through it.
			_Info.err = &_Context.m_Error;
			jpeg_create_decompress(&_Info);
			_Context.m_bCreated = true;
			_Info.client_data = &_Context;
			// The create call clears the structure, so the source and the progress hook can be
			// attached only after it.
			_Info.src = &_Context.m_Source;
			_Info.progress = &_Context.m_Progress;
			fg_LimitLibraryMemory(_Info, CImageIO::fs_GetByteLimit());
			if (jpeg_read_header(&_Info, TRUE) != JPEG_HEADER_OK)
				return CImageIO::fs_Fail("JPEG stream holds no image");
			// The probe from f_CanReadStream ends here, before any memory for pixels is needed.
			if (!_pImage)
				return _Info.image_width && _Info.image_height;

			// jpeg_read_header sets the default output colour space, so this has to follow it.
			// JCS_EXT_BGR makes the library deliver bytes in the order of BGR8.
			_Info.out_color_space = JCS_EXT_BGR;
			// Gives the output size before decompression starts, so that the limits are checked
			// ahead of the large allocations.
			jpeg_calc_output_dimensions(&_Info);
			// Starts at the full limit and loses the image's buffer below. With the default of
			// 1,073,741,824 bytes, a 10000 x 10000 image takes at least 300,000,000 and leaves the
			// library at most 773,741,824.
			uint64_t BytesLeft = CImageIO::fs_GetByteLimit();
			if (!CImageIO::fs_CheckReadLimit(_Info.output_width, _Info.output_height)
				|| !CImageIO::fs_TakeImageBytes(NPixelFormat::mc_BGR8, _Info.output_width, _Info.output_height, BytesLeft))
				return false;
			// The whole-image buffers of progressive and multi-scan files are the large ones; without a backing
			// store the library fails them at the start when they do not fit.
			fg_LimitLibraryMemory(_Info, BytesLeft);
			// For a file of several scans the library reads all of them in this call, so a damaged
			// or overlong one fails before the image is created.
			jpeg_start_decompress(&_Info);
			uint32_t Width = _Info.output_width;
			uint32_t Height = _Info.output_height;
			if (!_pImage->f_Create(NPixelFormat::mc_BGR8, {Width, Height, 1, 1}))
				return CImageIO::fs_Fail("Image of %u x %u pixels cannot be created", unsigned(Width), unsigned(Height));
			CImageLock Lock;
			_pImage->f_LockForWrite(Lock); // a memory image's lock cannot fail, and its unlock does nothing
			JSAMPROW Rows[mc_RowsPerCall];
			while (_Info.output_scanline < Height)
				jpeg_read_scanlines(&_Info, Rows, fg_PointRows(Rows, Lock, _Info.output_scanline, Height));
			// Reads on to the end-of-image marker, so a file cut off after its last row still
			// fails.
			jpeg_finish_decompress(&_Info);
			_pImage->f_Unlock(Lock);
			return true;
		}

		bool fg_WriteJpeg(CJpegContext &_Context, jpeg_compress_struct &_Info, CImageLock const &_Lock, uint32_t _Width, uint32_t _Height,
			J_COLOR_SPACE _InputSpace, int _nComponents)
		{
			if (setjmp(_Context.m_Jump))
				return false;
			_Info.err = &_Context.m_Error;
			jpeg_create_compress(&_Info);
			_Context.m_bCreated = true;
			_Info.client_data = &_Context;
			_Info.dest = &_Context.m_Destination;
			_Info.image_width = _Width;
			_Info.image_height = _Height;
			_Info.input_components = _nComponents;
			_Info.in_color_space = _InputSpace;
			// Needs in_color_space to be set, and resets the parameters chosen by the two calls
			// below, so it has to come before them.
			jpeg_set_defaults(&_Info);
			// The default for these inputs would be YCbCr. JCS_RGB stores the three colours
			// without that conversion and without reduced chroma resolution.
			jpeg_set_colorspace(&_Info, JCS_RGB);
			jpeg_set_quality(&_Info, CImageIO_Jpeg::mc_Quality, TRUE);
			jpeg_start_compress(&_Info, TRUE);
			JSAMPROW Rows[mc_RowsPerCall];
			while (_Info.next_scanline < _Height)
				jpeg_write_scanlines(&_Info, Rows, fg_PointRows(Rows, _Lock, _Info.next_scanline, _Height));
			// Completes the file and flushes the last block through fg_TermDestination.
			jpeg_finish_compress(&_Info);
			return true;
		}

		// Describes to the library the rows of one pixel format: byte order and bytes per pixel.
		struct CJpegInput
		{
			uint64_t m_Format;
			J_COLOR_SPACE m_Space;
			int m_nComponents;
		};
		// Formats that need no converted copy. The fourth byte of the alpha formats is skipped by
		// the library, so alpha is not stored.
		constexpr CJpegInput mc_Inputs[] = {
			{NPixelFormat::mc_BGR8, JCS_EXT_BGR, 3},
			{NPixelFormat::mc_BGRA8, JCS_EXT_BGRA, 4},
			{NPixelFormat::mc_RGB8, JCS_RGB, 3},
			{NPixelFormat::mc_RGBA8, JCS_EXT_RGBA, 4},
		};

		bool fg_Decompress(NStream::CBinaryStream &_Stream, CImageMemory *_pImage)
		{
			CImageIO::fs_ClearError();
			// Context and Info live in this frame, not in the one that calls setjmp, so they can
			// still be used for clean-up after a jump.
			CJpegContext Context;
			fg_InitContext(Context, _Stream);
			// The probe passes no image and skips this walk through the whole file.
			if (_pImage && fg_HasTooManyScans(_Stream))
				return fg_TooManyScans();
			jpeg_decompress_struct Info{};
			bool bResult = false;
			// the image's buffer may raise
			(void)CImageIO::fs_TryStream([&] { bResult = fg_ReadJpeg(Context, Info, _pImage); });
			// Reached after success, a jump or an exception alike; it frees all that the library
			// allocated.
			if (Context.m_bCreated)
				jpeg_destroy_decompress(&Info);
			return bResult;
		}
	}

	bool CImageIO_Jpeg::f_HandlesFileName(NStr::CMStr const &_FileName)
	{
		return fs_HasExtension(_FileName, "jpg") || fs_HasExtension(_FileName, "jpeg");
	}

	bool CImageIO_Jpeg::f_CanReadStream(NStream::CBinaryStream &_Stream)
	{
		unsigned char Signature[3];
		// The three bytes turn away other formats cheaply; only a match goes on to parsing the
		// header.
		if (!fs_PeekBytes(_Stream, Signature, sizeof(Signature)) || Signature[0] != 0xFF || Signature[1] != 0xD8 || Signature[2] != 0xFF)
			return false;
		mint Position = _Stream.f_GetPosition();
		bool bResult = fg_Decompress(_Stream, nullptr);
		// The position is restored first: with the operands swapped, a failed probe would leave
		// the stream moved.
		return fs_TryStream([&] { _Stream.f_SetPosition(Position); }) && bResult;
	}

	bool CImageIO_Jpeg::f_Read(CImageMemory &_Image, NStream::CBinaryStream &_Stream)
	{
		bool bResult = fg_Decompress(_Stream, &_Image);
		// A decode that fails midway may have filled some rows already; they are dropped.
		if (!bResult)
			_Image.f_Clear();
		return bResult;
	}

	bool CImageIO_Jpeg::f_Write(CImage &_Image, NStream::CBinaryStream &_Stream)
	{
		fs_ClearError();
		CImage *pSource = &_Image;
		CImageMemory Converted;
		// Describes the converted copy; replaced below when the image's own format is in the
		// table.
		CJpegInput Input = {NPixelFormat::mc_RGB8, JCS_RGB, 3};
		auto pKnown = std::find_if(std::begin(mc_Inputs), std::end(mc_Inputs), [&](CJpegInput const &_Input) { return _Input.m_Format == _Image.f_GetFormat(); });
		if (pKnown != std::end(mc_Inputs))
			Input = *pKnown;
		else
		{
			if (!Converted.f_Create(NPixelFormat::mc_RGB8, {_Image.f_GetWidth(), _Image.f_GetHeight(), _Image.f_GetDepth(), _Image.f_GetLayers()})
				|| !_Image.f_ConvertTo(Converted))
				return fs_Fail("Pixel format 0x%016llx has no conversion for JPEG", (unsigned long long)_Image.f_GetFormat());
			pSource = &Converted;
		}
		// The library reads this many bytes from each row pointer, so a shorter pitch would take
		// it past the end of the last row. 1000 pixels of three components need 3000 bytes.
		uint64_t RowBytes = uint64_t(pSource->f_GetWidth()) * Input.m_nComponents;
		if (RowBytes > pSource->f_GetRowPitch())
			return fs_Fail("Row pitch %u is shorter than a row of %llu bytes", unsigned(pSource->f_GetRowPitch()), (unsigned long long)RowBytes);

		CImageLock Lock;
		if (!pSource->f_LockForRead(Lock))
			return fs_Fail("The image could not be locked for reading");
		bool bResult = false;
		// An image with a zero side is let through without pixels; the library then reports it as
		// empty.
		if (!Lock.m_pPixels && pSource->f_GetWidth() && pSource->f_GetHeight())
			fs_Fail("The image has no pixels");
		else
		{
			CJpegContext Context;
			fg_InitContext(Context, _Stream);
			jpeg_compress_struct Info{};
			bResult = fg_WriteJpeg(Context, Info, Lock, pSource->f_GetWidth(), pSource->f_GetHeight(), Input.m_Space, Input.m_nComponents);
			if (Context.m_bCreated)
				jpeg_destroy_compress(&Info);
		}
		// Every path after a successful lock comes through here; the returns above happen before
		// the lock is held.
		pSource->f_Unlock(Lock);
		return bResult;
	}
}
