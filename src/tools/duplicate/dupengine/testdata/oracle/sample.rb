# A class.
class Greeter
  def initialize(name)
    @name = name
  end

  def greet
    text = <<~EOS
      Hello
    EOS
    puts "Hi, #{@name}!"
    :done
  end
end

module Util
  VERSION = "1.0"
  def self.pick(items, &block)
    items.select { |x| x > 1 }.map(&:to_s)
  end
end
