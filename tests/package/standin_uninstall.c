/* Another program's uninstaller, for the installer test: run, it leaves
 * ran.txt beside itself, so that a test can tell it was run. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(void)
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    char *slash = strrchr(path, '\\');
    if (length == 0 || !slash || slash + 8 >= path + MAX_PATH)
        return 1;
    strcpy(slash + 1, "ran.txt");
    FILE *out = fopen(path, "w");
    if (!out)
        return 1;
    fputs("ran\n", out);
    fclose(out);
    return 0;
}
