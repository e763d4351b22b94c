<html>
<?php
// A comment.
function greet($name) {
    $text = <<<EOT
Hello $name
EOT;
    return "Hi, " . $name . "\n";
}
echo greet('world');
?>
</html>
<?php
class Box {
    private array $items = [];
    public function add(int $x): void { $this->items[] = $x * 2; }
}
?>
