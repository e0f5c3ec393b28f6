#include "stress_tester/sdk_error_text.h"

#include <iterator>

namespace NVyr::NStressTester
{
	namespace
	{
		constexpr char const *mc_UnknownError = "Unknown error";

		constexpr char const *mc_SdkErrorTexts[] = {
			"The operation completed successfully.", // 0
			"The SDK dll could not be found in the current path.", // 1
			"The SDK dll did not contain the expected functions. This could be due to an old dll being used with a new SDK header file.", // 2
			"This operation cannot be performed with this version of the SDK, you need to recompile your program with the newest version of the Corvane SDK.", // 3
			"The connection to the server was unsuccessful.", // 4
			"Unspecified login error.", // 5
			"Internal error occurred when trying to login to the database on the server.", // 6
			"The database specified does not exist on the server.", // 7
			"The database specified is not online and cannot be connected to.", // 8
			"The resource was not found or the password was incorrect when logging in.", // 9
			"The license has expired, too many resources have been created on the server or the SDK module is not enabled in the license.", // 10
			"An error occurred when the client was downloading the database.", // 11
			"Unspecified error.", // 12
			"The connection to the server has been lost, it's up to the user of the SDK to try to connect again.", // 13
			"The unique identifier specified to the function is not valid.", // 14
			"A password must be specified at least one character long.", // 15
			"The callback with the same function pointer and context has already been registered .", // 16
			"The specified callback does not exist.", // 17
			"A blocking operation timed out. This usually happens if the connection to the server was lost, it could also happen if an operation takes longer that 120 seconds to process on the server. When this happens you should not assume that the function finished or did not finish.", // 18
			"The resource specified was not a member of the project where the operation was performed. This usually happens when you try to set a resource to some task property and the resource isn't a member of that project.", // 19
			"The data requested was not yet available. You should wait for a callback signifying that the data is available or poll the function until the requested data is returned.", // 20
			"The data cannot be retrieved in the requested format because the conversion isn't supported.", // 21
			"The index supplied to the function was out of range.", // 22
			"The function called needs to have its functionality initialized before this function can be called.", // 23
			"The functionality has already been initialized.", // 24
			"An operation is already in progress and you must wait until it is finished before calling this function.", // 25
			"Access was denied by the server.", // 26
			"The file does not exist.", // 27
			"The command could not be performed because the license would have been violated.", // 28
			"Failed to parse the string that was sent into the function. Additional information might be available through UtilGetLastErrorDescription.", // 29
			"The custom settings type specified was not valid for this function.", // 30
			"The called functions is not available in the client SDK.", // 31
			"The called functions is only available in the client SDK.", // 32
			"The function called has been deprecated in this version of the SDK. Check SDK release notes for more information.", // 33
			"The called function is only available for items residing in a QA project.", // 34
			"The session key provided is either too large or too small.", // 35
			"The authentication method identifier provided is either empty or too long.", // 36
			"The session pool could not be initialized.", // 37
			"No session is available in the session pool.", // 38
			"This operation is not allowed on a virtual session.", // 39
			"Session pooling is not available in the client SDK.", // 40
			"The login for the resource has been disabled.", // 41
			"Unable to complete authentication due to network problems.", // 42
			"The working directory is not available in the client SDK.", // 43
			"The application was developed with a version of the SDK, that requires that the server is updated to a newer version.", // 44
			"The identifier specified in the command never existed or has been deleted since the command was sent to server.", // 45
			"The operation cannot be performed on a task that has a proxy.", // 46
			"The full translation identifier is not available in the translation.", // 47
			"The translation identifier is not available in the translation.", // 48
			"The SDK is not allowed to set authentication provider or credential check provider.", // 49
			"The image format is not supported by the SDK.", // 50
			"The specified crop area is larger than the original image.", // 51
			"No version control history exist.", // 52
			"Not possible to set timezone start before or equal to previous timezone end or to set timezone end before timezone start.", // 53
			"Connection to server timed out.", // 54
			"Could not load downloaded SDK implementation dll.", // 55
			"Secure connection refused.", // 56
			"Secure connection not trusted.", // 57
			"Certificate error.", // 58
			"Server does not support secure connection.", // 59
			"The certificate settings are not applicable in the client SDK.", // 60
			"The provided date time parameter is out of range.", // 61
			"Could not create the SDK interface from the downloaded SDK implementation dll.", // 62
			"Could not create the SDK interface from the downloaded SDK implementation dll.", // 63
			"The server does not support your SDK platform or architechture.", // 64
			"The server time differs a lot from time the time on this computer. Connection is not allowed.", // 65
		};
		static_assert(std::size(mc_SdkErrorTexts) == 66);
	}

	char const *fg_SdkErrorText(int32_t _Code) noexcept
	{
		// Unsigned, so that negative codes fall outside the table too.
		if (uint32_t(_Code) >= std::size(mc_SdkErrorTexts))
			return mc_UnknownError;
		return mc_SdkErrorTexts[_Code];
	}

	NStr::CStr fg_SdkErrorTextStr(int32_t _Code)
	{
		return NStr::CStr(fg_SdkErrorText(_Code));
	}

	NStr::CStr fg_SessionErrorShortText(int32_t _Code)
	{
		char const *pText = mc_UnknownError;
		switch (_Code)
		{
		case 0:
			pText = "No error";
			break;
		case 4:
			pText = "Could not connect to host";
			break;
		case 5:
			pText = "General login error";
			break;
		case 6:
			pText = "Failed to connect to database";
			break;
		case 7:
			pText = "Database does not exist";
			break;
		case 8:
			pText = "Database not online";
			break;
		case 10:
			pText = "License invalid";
			break;
		case 11:
			pText = "Sync error";
			break;
		case 12:
			pText = "Other error";
			break;
		case 13:
			pText = "Connection lost";
			break;
		// What a server too busy to take the login answers; the login may be tried again.
		case 38:
			pText = "Server busy, no session available";
			break;
		default:
			break;
		}
		return NStr::CStr(pText);
	}
}
