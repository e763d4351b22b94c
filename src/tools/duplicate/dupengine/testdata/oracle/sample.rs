/* outer /* nested */ still */
use std::collections::HashMap;

fn count(words: &[&str]) -> HashMap<String, usize> {
    let mut m = HashMap::new();
    for w in words {
        *m.entry(w.to_string()).or_insert(0) += 1;
    }
    let raw = r#"a "raw" string"#;
    let c = 'q';
    println!("{} {}", raw, c);
    m
}

#[derive(Debug, Clone)]
pub struct Point<'a> {
    name: &'a str,
    x: f64,
}

impl<'a> Point<'a> {
    pub fn new(name: &'a str) -> Self {
        Point { name, x: 0.5 }
    }
}
