using System;
namespace Demo {
    public class Counter {
        private int count = 0;
        public int Next() { return ++count; }
        public string Show(string who) {
            return "count: \"" + who + "\" " + count.ToString();
        }
    }
}

public static class Paths {
    public const string Root = @"C:\temp\""quoted""";
    public static string Greet(string name) => $"Hello, {name}!";
    public static double Half(int x) { return x / 2.0d; }
}
