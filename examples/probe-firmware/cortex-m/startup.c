/* A minimal start-up: the vector table, and a reset that copies .data,
   clears .bss and calls main. The UART's interrupt is the first of the
   part's own (number 16 in the table); a real part names its own slot. */
#include <stdint.h>
#include <string.h>

extern uint32_t __stack_top, __data_start, __data_end, __data_load, __bss_start, __bss_end;
extern int main(void);
void uart_irq(void);

void reset_handler(void)
{
    memcpy(&__data_start, &__data_load, (size_t)((char *)&__data_end - (char *)&__data_start));
    memset(&__bss_start, 0, (size_t)((char *)&__bss_end - (char *)&__bss_start));
    main();
    for (;;) {
    }
}

static void halt(void)
{
    for (;;) {
    }
}

typedef void (*vector)(void);

__attribute__((section(".vectors"), used)) static const vector vectors[17] = {
    (vector)(uintptr_t)&__stack_top, reset_handler, halt /* NMI */, halt /* hard fault */,
    0, 0, 0, 0, 0, 0, 0, halt /* SVCall */, 0, 0, halt /* PendSV */, halt /* SysTick */,
    uart_irq,
};
