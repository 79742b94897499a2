/*
 * pngquant-mod.exe: pngquant.exe from the same folder, except that when it
 * cannot reach the quality asked for (exit status 99, nothing written) the
 * input is copied to the --output= path, so that the PNG recipe's lossless
 * recompression still has a file to work on when the output goes to another
 * folder. The status stays 99; 98 says that copy failed. The Linux twin is
 * tools/pngquant-mod/pngquant-mod.
 *
 * The command line goes to pngquant.exe as it came, character for character:
 * splitting it into arguments and joining them again could change a name.
 */
#include <windows.h>
#include <shellapi.h>
#include <wchar.h>

enum { kNotReached = 99, kCopyFailed = 98, kCannotRun = 127 };

static void say(const wchar_t *what)
{
	HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
	char buf[512];
	int n = WideCharToMultiByte(CP_UTF8, 0, what, -1, buf, sizeof buf, NULL, NULL);
	DWORD written;
	if (n > 1 && err != NULL && err != INVALID_HANDLE_VALUE)
		WriteFile(err, buf, (DWORD)(n - 1), &written, NULL);
}

/* What follows the program's own name on a command line, as Windows' own
   parser splits it off: up to the closing quote when it starts with one,
   else up to the first space or tab. */
static const wchar_t *after_program_name(const wchar_t *line)
{
	if (*line == L'"') {
		line++;
		while (*line != L'\0' && *line != L'"')
			line++;
		if (*line == L'"')
			line++;
	} else {
		while (*line != L'\0' && *line != L' ' && *line != L'\t')
			line++;
	}
	return line;
}

/* One file under two names (a linked folder): same volume and file index. */
static BOOL same_file(const wchar_t *a, const wchar_t *b)
{
	BY_HANDLE_FILE_INFORMATION ia, ib;
	BOOL same = FALSE;
	HANDLE ha = CreateFileW(a, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
	                        FILE_FLAG_BACKUP_SEMANTICS, NULL);
	HANDLE hb = CreateFileW(b, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
	                        FILE_FLAG_BACKUP_SEMANTICS, NULL);
	if (ha != INVALID_HANDLE_VALUE && hb != INVALID_HANDLE_VALUE && GetFileInformationByHandle(ha, &ia) &&
	    GetFileInformationByHandle(hb, &ib))
		same = ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
		       ia.nFileIndexLow == ib.nFileIndexLow;
	if (ha != INVALID_HANDLE_VALUE)
		CloseHandle(ha);
	if (hb != INVALID_HANDLE_VALUE)
		CloseHandle(hb);
	return same;
}

/* The bytes alone, as cp copies them: CopyFileW would carry the read-only
   attribute over, and the next program must write to the copy. */
static BOOL copy_bytes(const wchar_t *from, const wchar_t *to)
{
	HANDLE in = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
	if (in == INVALID_HANDLE_VALUE)
		return FALSE;
	HANDLE out = CreateFileW(to, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
	if (out == INVALID_HANDLE_VALUE) {
		CloseHandle(in);
		return FALSE;
	}
	static char buf[1 << 16];
	BOOL ok = TRUE;
	for (;;) {
		DWORD got, put;
		if (!ReadFile(in, buf, sizeof buf, &got, NULL)) {
			ok = FALSE;
			break;
		}
		if (got == 0)
			break;
		if (!WriteFile(out, buf, got, &put, NULL) || put != got) {
			ok = FALSE;
			break;
		}
	}
	if (!CloseHandle(out))
		ok = FALSE;
	CloseHandle(in);
	return ok;
}

int wmain(void)
{
	/* pngquant.exe beside this program, not one found on PATH. */
	wchar_t self[32768];
	DWORD n = GetModuleFileNameW(NULL, self, sizeof self / sizeof self[0]);
	if (n == 0 || n >= sizeof self / sizeof self[0]) {
		say(L"pngquant-mod: cannot find its own folder\n");
		return kCannotRun;
	}
	wchar_t *slash = wcsrchr(self, L'\\');
	if (slash == NULL) {
		say(L"pngquant-mod: cannot find its own folder\n");
		return kCannotRun;
	}
	static const wchar_t name[] = L"pngquant.exe";
	if ((size_t)(slash + 1 - self) + sizeof name / sizeof name[0] > sizeof self / sizeof self[0]) {
		say(L"pngquant-mod: its folder's name is too long\n");
		return kCannotRun;
	}
	wcscpy(slash + 1, name);

	const wchar_t *line = GetCommandLineW();
	const wchar_t *rest = after_program_name(line);
	size_t len = 2 + wcslen(self) + wcslen(rest) + 1;
	wchar_t *child = HeapAlloc(GetProcessHeap(), 0, len * sizeof(wchar_t));
	if (child == NULL) {
		say(L"pngquant-mod: out of memory\n");
		return kCannotRun;
	}
	child[0] = L'"';
	wcscpy(child + 1, self);
	wcscat(child, L"\"");
	wcscat(child, rest);

	/* The service already runs one compression per core; pngquant's own
	   threads would only wait for each other. */
	if (GetEnvironmentVariableW(L"OMP_NUM_THREADS", NULL, 0) == 0)
		SetEnvironmentVariableW(L"OMP_NUM_THREADS", L"1");

	STARTUPINFOW si;
	PROCESS_INFORMATION pi;
	ZeroMemory(&si, sizeof si);
	si.cb = sizeof si;
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
	si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
	if (!CreateProcessW(self, child, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
		say(L"pngquant-mod: cannot start pngquant.exe from its own folder\n");
		return kCannotRun;
	}
	CloseHandle(pi.hThread);
	DWORD status = kCannotRun;
	WaitForSingleObject(pi.hProcess, INFINITE);
	GetExitCodeProcess(pi.hProcess, &status);
	CloseHandle(pi.hProcess);
	if (status != kNotReached)
		return (int)status;

	int argc = 0;
	wchar_t **argv = CommandLineToArgvW(line, &argc);
	if (argv == NULL || argc < 2)
		return (int)status;
	const wchar_t *in = argv[1], *out = NULL;
	for (int i = 1; i < argc; i++)
		if (wcsncmp(argv[i], L"--output=", 9) == 0)
			out = argv[i] + 9;
	if (out != NULL && out[0] != L'\0' && !same_file(in, out) && !copy_bytes(in, out))
		return kCopyFailed;
	return (int)status;
}
