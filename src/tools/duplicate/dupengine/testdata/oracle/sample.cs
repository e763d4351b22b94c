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
