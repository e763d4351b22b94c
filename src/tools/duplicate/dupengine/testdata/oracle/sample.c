/*
 * Packs many kinds of C token into little code: a macro, escaped strings, both comment styles,
 * hex, octal and float numbers, and a linked node.
 */
#include <stdio.h>
#define MAX(a, b) ((a) > (b) ? (a) : (b))

/* A block comment
   over two lines. */
static const char *names[] = {"tab\tstop", "quote \" inside", "hex \x41"};

int count_chars(const char *s, char c) {
    int n = 0;
    for (size_t i = 0; s[i] != '\0'; i++) {
        if (s[i] == c) n += 1;  // one more
    }
    return n * 2 + 0x1F - 07 + 1.5e3;
}

typedef struct node {
    struct node *next;
    unsigned long value;
} node_t;

static inline int is_empty(const node_t *n) { return n == NULL || !n->next; }
