/* Opens the first module and makes one exchange: the LED byte out, the switch byte in. */
#include <lumbus/d2xx.h>
#include <stdio.h>

int main(void) {
    FT_HANDLE module = NULL;
    FT_STATUS status = FT_Open(0, &module); /* index 0: the first module listed */
    if (status != FT_OK) {
        fprintf(stderr, "cannot open the first module (status %u)\n", (unsigned)status);
        return 1;
    }
    FT_ResetDevice(module);
    FT_Purge(module, FT_PURGE_RX | FT_PURGE_TX);

    unsigned char leds = 0x01;  /* bit n lights LED n */
    unsigned char switches = 0; /* bit n clear: switch n is pressed */
    uint32_t written = 0;
    uint32_t got = 0;
    status = FT_Write(module, &leds, 1, &written);
    if (status == FT_OK && written == 1) {
        /* On time-out FT_Read returns FT_OK with fewer bytes than asked for. */
        status = FT_Read(module, &switches, 1, &got);
    }
    FT_Close(module);
    if (status != FT_OK || got != 1) {
        fprintf(stderr, "exchange failed (status %u, %u byte(s) read)\n", (unsigned)status,
                (unsigned)got);
        return 1;
    }
    printf("led %02X, switches %02X\n", leds, switches);
    return 0;
}
