interface User {
  name: string;
  age: number;
}

export function describe(u: User): string {
  const label = `${u.name} (${u.age})`;
  return label.length > 10 ? label : "short";
}

const view = <Avatar className="user" user={describe(user)} />;

type Maybe<T> = T | null;
enum Color { Red = 1, Green }
async function load(id: number): Promise<Maybe<User>> {
  const res = await fetch(`/users/${id}`);
  return res.ok ? (await res.json()) as User : null;
}
