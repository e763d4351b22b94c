package main

import (
	"fmt"
	"strings"
)

// Join joins words.
func Join(words []string, sep string) (string, error) {
	raw := `a "raw" string \n`
	if len(words) == 0 && sep != "" {
		return "", fmt.Errorf("no words: %q", raw)
	}
	var ch rune = 'x'
	_ = ch
	return strings.Join(words, sep) + "\n", nil
}

type Pair struct {
	Key   string
	Value int
}

func (p *Pair) String() string {
	return fmt.Sprintf("%s=%d", p.Key, p.Value)
}
