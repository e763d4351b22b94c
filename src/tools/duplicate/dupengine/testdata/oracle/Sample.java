package demo;

import java.util.List;

/** Doc comment. */
public class Sample {
    @Override
    public String toString() {
        String s = "a\tb";
        char c = 'x';
        int[] xs = new int[]{1, 2, 3};
        return s + c + xs.length + 10L;
    }
}

interface Shape<T extends Number> {
    default double area() { return 0.0; }
    String TEXT = """
        a text block
        """;
}
